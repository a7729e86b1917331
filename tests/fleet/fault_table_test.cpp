// One table of the faults that once froze, poisoned or fooled the receiver, each run with real
// processes: Debian's mosquitto, tripline-receiver, tripline-fleet as the persistent consumer
// (its state on disk) and mosquitto_sub as a second, raw one that sees every message, repeats
// and all. Each case is measured as reports produced (taken by the receiver), delivered (unique
// seqs at the fleet), duplicates (repeats the raw consumer saw), gaps (seqs the fleet knows are
// missing) and whether totals ever went back or a seq ever carried two different reports; the
// table is printed. Expected of every case: each report taken is delivered at least once after
// the fault ends (but those the fault itself destroyed or a full outbox dropped, which are
// gaps), no seq carries two reports, totals never go back, nothing outside the data folder is
// touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "broker_rig.h"
#include "loopback.h"
#include "process.h"
#include "report_record.h"
#include "scratch_disk.h"

namespace {

using namespace std::chrono_literals;
using fleettest::Broker;
using testsupport::count_lines_with;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

constexpr const char* kNft = "/usr/sbin/nft";

struct Measured {
  int produced = 0, delivered = 0, duplicates = 0, gaps = 0;
  bool totals_rise = true, one_report_per_seq = true;
};

// One case's processes, in a folder of its own and on ports of their own.
class Rig {
 public:
  // "ACL" in broker_config names the case's ACL file, which starts by denying the reports.
  explicit Rig(std::string broker_config = "")
      : dir(testsupport::make_temp_dir("fault")), data(dir + "/data") {
    if (const auto at = broker_config.find("ACL"); at != std::string::npos) {
      broker_config.replace(at, 3, dir + "/acl");
      std::ofstream(dir + "/acl") << "topic read tripline/#\ntopic write tripline/+/status\n";
    }
    broker = std::make_unique<Broker>(dir, broker_config);
  }
  // The data folder on a small disk of its own, which stays while the rig does.
  bool use_small_disk(const std::string& size) {
    disk = std::make_unique<testsupport::ScratchDisk>(dir + "/disk", size);
    data = disk->path + "/data";
    return disk->mounted;
  }

  // The raw consumer and the fleet, both subscribed (persistent sessions) before anything is
  // published.
  void start_consumers() {
    raw_ = std::make_unique<Process>(
        std::vector<std::string>{fleettest::kMosquittoSub, "-h", "127.0.0.1", "-p",
                                 std::to_string(broker->port()), "-t", "tripline/+/reports", "-q",
                                 "1", "-c", "-i", "raw-consumer"},
        testsupport::Env{}, dir + "/raw.txt");
    ASSERT_TRUE(broker->subscribed("raw-consumer", "tripline/+/reports")) << broker->log();
    start_fleet();
  }
  void start_fleet() {
    fleet_logs.push_back(dir + "/fleet-" + std::to_string(fleet_logs.size() + 1) + ".log");
    fleet_ = std::make_unique<Process>(
        std::vector<std::string>{"tripline-fleet", "--mqtt", broker->url(), "--client-id",
                                 "fleet-table", "--state", dir + "/fleet.json", "--timeout",
                                 testsupport::scaled_seconds(300)},
        testsupport::Env{}, fleet_logs.back());
    const int subscriptions = count_lines_with(dir + "/mosquitto.log", " fleet-table 1 ");
    ASSERT_TRUE(wait_until(
        [&] { return count_lines_with(dir + "/mosquitto.log", " fleet-table 1 ") > subscriptions; },
        10s))
        << broker->log();
  }
  void kill_fleet() { fleet_->kill(); }

  void start_receiver(std::vector<std::string> extra = {}) {
    rx_logs.push_back(dir + "/rx-" + std::to_string(rx_logs.size() + 1) + ".log");
    std::vector<std::string> argv{"tripline-receiver",
                                  "--port",
                                  std::to_string(port),
                                  "--mqtt",
                                  broker->url(),
                                  "--board",
                                  "gate-3",
                                  "--data-dir",
                                  data,
                                  "--mqtt-keepalive",
                                  "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    rx_ = std::make_unique<Process>(argv, testsupport::Env{}, rx_logs.back());
    ASSERT_TRUE(wait_until([&] { return fleettest::port_open(port); }, 10s))
        << read_file(rx_logs.back());
  }
  void kill_receiver() { rx_->kill(); }
  void stop_receiver() { rx_->stop(); }
  const std::string& rx_log() const { return rx_logs.back(); }

  // One report; with taken, waits until the receiver printed it: a receiver that froze fails
  // here, as it would leave tripline's messages unread.
  void report(int count, bool taken = true, int fps = 25) {
    const int before = fleettest::receiver_reports(rx_log());
    ASSERT_TRUE(fleettest::send_report(port, fps, 1, count));
    if (!taken) return;
    ASSERT_TRUE(wait_until([&] { return fleettest::receiver_reports(rx_log()) > before; }, 2s))
        << "the receiver did not take a report within 2 s\n"
        << read_file(rx_log());
  }

  // Waits until the fleet holds `delivered` reports: those taken before a fault that counts on
  // them being out of the outbox already.
  void wait_delivered(int delivered) {
    ASSERT_TRUE(wait_until([&] { return unique_delivered() >= delivered; }, 10s))
        << read_file(rx_log()) << read_file(fleet_logs.back());
  }

  // Waits until the fleet holds `delivered` reports, then stops the consumers and counts.
  Measured measure(int delivered) {
    Measured m;
    wait_until([&] { return unique_delivered() >= delivered; }, 60s);
    fleet_->stop();
    raw_->stop();
    for (const std::string& log : rx_logs) m.produced += fleettest::receiver_reports(log);
    m.delivered = unique_delivered();
    std::istringstream summary(read_file(fleet_logs.back()));
    for (std::string line; std::getline(summary, line);) {
      const auto at = line.find(" gaps=");
      if (line.rfind("board=gate-3 ", 0) == 0 && line.find("latency_ms=") == std::string::npos &&
          at != std::string::npos)
        m.gaps = std::stoi(line.substr(at + 6));
    }
    std::map<uint64_t, std::string> first;  // seq to its payload
    int messages = 0;
    std::istringstream raw(read_file(dir + "/raw.txt"));
    for (std::string line; std::getline(raw, line);) {
      const auto r = protocol::parse_report_message(line, nullptr);
      if (!r) continue;
      ++messages;
      const auto [it, fresh] = first.emplace(r->seq, line);
      if (!fresh && it->second != line) m.one_report_per_seq = false;
    }
    m.duplicates = messages - int(first.size());
    int64_t total = 0;
    for (const auto& [seq, line] : first) {
      const auto r = protocol::parse_report_message(line, nullptr);
      if (r->total < total) m.totals_rise = false;
      total = r->total;
    }
    return m;
  }

  std::string dir, data;
  int port = testsupport::free_loopback_port();
  std::unique_ptr<testsupport::ScratchDisk> disk;  // before the broker: it goes last
  std::unique_ptr<Broker> broker;
  std::vector<std::string> rx_logs, fleet_logs;

 private:
  int unique_delivered() const {
    std::set<std::string> seqs;
    for (const std::string& log : fleet_logs)
      for (const std::string& line : fleettest::fleet_reports(log))
        seqs.insert(line.substr(0, line.find(" fps=")));
    return int(seqs.size());
  }
  std::unique_ptr<Process> rx_, fleet_, raw_;
};

// A rule that drops every packet to port, as a firewall or a host that is down would.
class BlackHole {
 public:
  explicit BlackHole(int port) {
    const std::string rule =
        "add table inet tripline_hole\n"
        "add chain inet tripline_hole out { type filter hook output "
        "priority 0; }\n"
        "add rule inet tripline_hole out tcp dport " +
        std::to_string(port) + " drop\n";
    on_ = nft(rule);
  }
  ~BlackHole() { lift(); }
  bool on() const { return on_; }
  void lift() {
    if (on_) nft("delete table inet tripline_hole\n");
    on_ = false;
  }

 private:
  static bool nft(const std::string& script) {
    const std::string dir = testsupport::make_temp_dir("nft");
    std::ofstream(dir + "/rules") << script;
    Process p({kNft, "-f", dir + "/rules"}, {}, dir + "/nft.log");
    const auto status = p.wait_exit(10s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  bool on_ = false;
};

std::string outside_file(const std::string& name) {
  const std::string path = testsupport::make_temp_dir("outside") + "/" + name;
  std::ofstream(path) << "not the receiver's\n";
  return path;
}
bool untouched(const std::string& path) { return read_file(path) == "not the receiver's\n"; }

struct Expected {
  int delivered = 0;
  int gaps = 0;
};

struct FaultCase {
  const char* name;
  std::string broker_config;
  // Runs the case; what it must end with.
  std::function<Expected(Rig&)> run;
};

TEST(FaultTable, NoFaultFreezesPoisonsOrFoolsTheReceiver) {
  if (!fleettest::have_mosquitto()) GTEST_SKIP() << "mosquitto is not installed";
  std::vector<std::string> outside;
  const std::vector<FaultCase> cases = {
      {"broker black-holed 10 s from the receiver's start, reports coming", "",
       [](Rig& rig) -> Expected {
         if (access(kNft, X_OK) != 0) return {-1, 0};  // no nftables here: the row says so
         rig.start_consumers();
         BlackHole hole(rig.broker->port());
         EXPECT_TRUE(hole.on());
         rig.start_receiver();
         const auto end = std::chrono::steady_clock::now() + 10s;
         int sent = 0;
         while (std::chrono::steady_clock::now() < end) {
           rig.report(1);
           ++sent;
           std::this_thread::sleep_for(500ms);  // tripline's pace, sped up twenty times
         }
         // The attempts hung as on a firewalled route, and each ended by itself, unseen by
         // tripline's messages.
         EXPECT_EQ(count_lines_with(rig.rx_log(),
                                    "cannot connect: no answer from the broker "
                                    "within 5 s"),
                   1)
             << read_file(rig.rx_log());
         hole.lift();
         rig.report(1);
         rig.report(1);
         return {sent + 2, 0};
       }},
      {"100 idle connections to the telemetry port while reports flow", "",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.start_receiver();
         std::vector<testsupport::Connection> idle;
         for (int i = 0; i < 100; ++i)
           idle.push_back(testsupport::connect_loopback(uint16_t(rig.port), 5s));
         for (int i = 0; i < 10; ++i) rig.report(i);
         return {10, 0};
       }},
      {"negative and huge values among the reports", "",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.start_receiver();
         rig.report(1);
         rig.report(-100, false);
         rig.report(2);
         rig.report(2000000000, false);
         rig.report(1, false, -5);
         rig.report(3);
         EXPECT_TRUE(wait_until(
             [&] { return count_lines_with(rig.rx_log(), "; report skipped") == 3; }, 5s))
             << read_file(rig.rx_log());
         return {3, 0};
       }},
      {"disk full, kill -9, space freed, restart", "",
       [](Rig& rig) -> Expected {
         if (!rig.use_small_disk("size=4m")) return {-1, 0};
         rig.start_consumers();
         rig.broker->stop();
         rig.start_receiver();
         for (int i = 0; i < 3; ++i) rig.report(1);
         rig.disk->fill();
         for (int i = 0; i < 5; ++i) rig.report(2);
         rig.kill_receiver();
         rig.disk->free_space();
         rig.broker->start();
         rig.start_receiver();
         rig.report(3);
         rig.report(3);
         return {10, 0};
       }},
      {"ACL denial, then the ACL mended", "acl_file ACL\n",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.start_receiver();
         for (int i = 0; i < 3; ++i) rig.report(1);
         EXPECT_TRUE(wait_until(
             [&] {
               return count_lines_with(rig.rx_log(),
                                       "refused report seq 1 on tripline/gate-3/reports: Not "
                                       "authorized (0x87); it stays in the outbox") == 1;
             },
             10s))
             << read_file(rig.rx_log());
         std::ofstream(rig.dir + "/acl") << "topic readwrite tripline/#\n";
         rig.broker->reload();
         rig.report(1);
         return {4, 0};
       }},
      {"one byte flipped in the middle of the outbox", "",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.broker->stop();
         rig.start_receiver();
         for (int i = 0; i < 40; ++i) rig.report(1);
         rig.stop_receiver();
         const std::string segment = rig.data + "/outbox.00000000000000000001";
         std::string bytes = read_file(segment);
         std::size_t at = 0;
         for (int line = 0; line < 19; ++line) at = bytes.find('\n', at) + 1;
         bytes[at + 30] ^= 0x01;  // inside record 20
         std::ofstream(segment, std::ios::binary | std::ios::trunc) << bytes;
         rig.broker->start();
         rig.start_receiver();
         EXPECT_TRUE(wait_until(
             [&] { return count_lines_with(rig.rx_log(), "(after seq 19) skipped") == 1; }, 5s))
             << read_file(rig.rx_log());
         rig.report(1);
         return {40, 1};
       }},
      {"outbox over its bound while the broker is away", "",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.start_receiver({"--outbox-max", "10"});
         rig.report(1);
         rig.report(1);
         rig.wait_delivered(2);
         rig.broker->stop();
         for (int i = 0; i < 25; ++i) rig.report(1);
         EXPECT_EQ(count_lines_with(rig.rx_log(), "dropped the oldest, seq"), 15);
         rig.broker->start();
         return {12, 15};
       }},
      {"a symlink planted at each temporary name", "",
       [&outside](Rig& rig) -> Expected {
         mkdir(rig.data.c_str(), 0750);
         for (const std::string name : {".state.tmp", "state", "outbox.00000000000000000001",
                                        "outbox.00000000000000001025"}) {
           outside.push_back(outside_file(name));
           EXPECT_EQ(symlink(outside.back().c_str(), (rig.data + "/" + name).c_str()), 0);
         }
         outside.push_back(outside_file("fleet"));
         EXPECT_EQ(symlink(outside.back().c_str(), (rig.dir + "/.fleet.json.tmp").c_str()), 0);
         rig.start_consumers();
         rig.start_receiver();
         for (int i = 0; i < 5; ++i) rig.report(1);
         return {5, 0};
       }},
      {"consumer restarted in the middle of a gap", "",
       [](Rig& rig) -> Expected {
         rig.start_consumers();
         rig.start_receiver({"--outbox-max", "5"});
         for (int i = 0; i < 3; ++i) rig.report(1);
         rig.wait_delivered(3);
         rig.broker->stop();
         for (int i = 0; i < 10; ++i) rig.report(1);  // 4 to 8 dropped
         rig.broker->start();
         // Killed once its state holds the gap and what came after it.
         EXPECT_TRUE(wait_until(
             [&] {
               return read_file(rig.dir + "/fleet.json").find("\"seq\":13,") != std::string::npos;
             },
             20s))
             << read_file(rig.fleet_logs.back());
         rig.kill_fleet();
         for (int i = 0; i < 3; ++i) rig.report(1);
         rig.start_fleet();
         return {11, 5};
       }},
  };

  std::string table = "\n  case | produced | delivered | duplicates | gaps | totals\n";
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<Rig>(c.broker_config);
    const Expected expected = c.run(*rig);
    if (expected.delivered < 0) {
      table += std::string("  ") + c.name + " | skipped: nftables or tmpfs not available here\n";
      continue;
    }
    const Measured m = rig->measure(expected.delivered);
    table += std::string("  ") + c.name + " | " + std::to_string(m.produced) + " | " +
             std::to_string(m.delivered) + " | " + std::to_string(m.duplicates) + " | " +
             std::to_string(m.gaps) + " | " + (m.totals_rise ? "rise" : "WENT BACK") + "\n";
    EXPECT_EQ(m.delivered, expected.delivered) << read_file(rig->rx_log());
    EXPECT_EQ(m.gaps, expected.gaps) << read_file(rig->fleet_logs.back());
    EXPECT_TRUE(m.totals_rise);
    EXPECT_TRUE(m.one_report_per_seq) << "a seq carried two different reports";
  }
  for (const std::string& path : outside) EXPECT_TRUE(untouched(path)) << path;
  std::printf("%s", table.c_str());
}

}  // namespace
