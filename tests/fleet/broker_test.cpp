// The receiver, tripline-fleet and mosquitto_sub against Debian's mosquitto broker, started here
// on a free loopback port with a generated configuration: reports arrive as JSON, outages of the
// broker and kill -9 of the receiver lose none and repeat no total, a full disk is survived.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "loopback.h"
#include "outbox.h"
#include "process.h"
#include "report_record.h"
#include "state_file.h"
#include "telemetry_message.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_lines_with;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoSub = "/usr/bin/mosquitto_sub";

bool port_open(int port) {
  plumbing::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testsupport::loopback_address(uint16_t(port));
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// One 1024-byte telemetry message per connection, as tripline sends them.
bool send_report(int port, int fps, int current, int count) {
  using protocol::Kind;
  for (const protocol::Message& m : {protocol::Message{Kind::fps, fps},
                                     {Kind::current, current},
                                     {Kind::count, count},
                                     {Kind::info, 0}}) {
    testsupport::Connection c = testsupport::connect_loopback(uint16_t(port), 5s);
    if (!c.open()) return false;
    const std::string bytes = protocol::message_bytes(m);
    if (send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
      return false;
  }
  return true;
}

// A mosquitto of our own: persistent, so that a restart keeps the fleet's queued session.
class Broker {
 public:
  explicit Broker(const std::string& dir) : dir_(dir), port_(testsupport::free_loopback_port()) {
    std::ofstream(dir_ + "/mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence true\npersistence_location " << dir_ << "/\n"
        << "autosave_interval 1\n"
        // Subscriptions in the log too, so that a test can wait for a client's.
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        << "log_type subscribe\n"
        // As root in a user namespace it cannot drop privileges.
        << (geteuid() == 0 ? "user root\n" : "");
    start();
  }
  void start() {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"}, testsupport::Env{},
        dir_ + "/mosquitto.log");
    if (!wait_until([&] { return port_open(port_); }, 10s))
      throw std::runtime_error("mosquitto did not start: " + read_file(dir_ + "/mosquitto.log"));
  }
  // SIGTERM: the broker saves its sessions, so the fleet's queue survives as well; what is tested
  // here is that the receiver side loses nothing.
  void stop() {
    process_->stop();
    process_.reset();
  }
  int port() const { return port_; }
  // Waits until the client has subscribed to topic: what is published from then on reaches it.
  bool subscribed(const std::string& client, const std::string& topic) const {
    return wait_until(
        [&] { return count_lines_with(dir_ + "/mosquitto.log", " " + client + " 1 " + topic) > 0; },
        10s);
  }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

struct BrokerTest : ::testing::Test {
  void SetUp() override {
    if (access(kMosquitto, X_OK) != 0 || access(kMosquittoSub, X_OK) != 0)
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    broker = std::make_unique<Broker>(dir);
  }
  std::string dir = testsupport::make_temp_dir("broker");
  std::string data = dir + "/data";
  int telemetry_port = testsupport::free_loopback_port();
  std::unique_ptr<Broker> broker;

  std::unique_ptr<Process> receiver(const std::string& log, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"tripline-receiver",
                                  "--port",
                                  std::to_string(telemetry_port),
                                  "--mqtt",
                                  broker->url(),
                                  "--board",
                                  "gate-3",
                                  "--data-dir",
                                  data};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, testsupport::Env{}, log);
    EXPECT_TRUE(wait_until([&] { return port_open(telemetry_port); }, 10s)) << read_file(log);
    return p;
  }
  std::unique_ptr<Process> fleet(int reports) {
    return std::make_unique<Process>(
        std::vector<std::string>{"tripline-fleet", "--mqtt", broker->url(), "--client-id",
                                 "fleet-test", "--output", dir + "/totals.json", "--reports",
                                 std::to_string(reports), "--timeout",
                                 testsupport::scaled_seconds(60)},
        testsupport::Env{}, dir + "/fleet.log");
  }
  // The lines that tripline-fleet printed per report taken.
  std::vector<std::string> fleet_reports() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir + "/fleet.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("board=", 0) == 0 && line.find("latency_ms=") != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }
  static std::string seq_total(const std::string& fleet_line) {
    const auto seq = fleet_line.find("seq=");
    const auto fps = fleet_line.find(" fps=");
    const auto total = fleet_line.find("total=");
    const auto latency = fleet_line.find(" latency_ms=");
    return fleet_line.substr(seq, fps - seq) + " " + fleet_line.substr(total, latency - total);
  }
  std::string retained_status() {
    Process sub({kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t",
                 "tripline/gate-3/status", "-C", "1", "-W", testsupport::scaled_seconds(5)},
                {}, dir + "/status.txt");
    sub.wait_exit(10s);
    std::string text = read_file(dir + "/status.txt");
    std::remove((dir + "/status.txt").c_str());
    return text;
  }
};

// Each report reaches a second, independent client as one JSON message with every field, and
// the retained status says online while the receiver runs and offline (its last will) after a
// kill -9.
TEST_F(BrokerTest, ReportsArriveAsJsonAndTheStatusFollowsTheReceiver) {
  Process sub(
      {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-i", "reports-sub",
       "-t", "tripline/+/reports", "-q", "1", "-C", "2", "-W", testsupport::scaled_seconds(30)},
      {}, dir + "/sub.txt");
  ASSERT_TRUE(broker->subscribed("reports-sub", "tripline/+/reports"))
      << read_file(dir + "/mosquitto.log");
  const int metrics_port = testsupport::free_loopback_port();
  auto rx = receiver(dir + "/rx.log", {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(send_report(telemetry_port, 25, 3, 2));
  ASSERT_TRUE(send_report(telemetry_port, 24, 1, 5));
  ASSERT_TRUE(sub.wait_exit(30s)) << read_file(dir + "/rx.log");
  std::istringstream lines(read_file(dir + "/sub.txt"));
  std::vector<protocol::ReportRecord> messages;
  for (std::string line; std::getline(lines, line);) {
    std::string why;
    const auto message = protocol::parse_report_message(line, &why);
    ASSERT_TRUE(message) << line << ": " << why;
    messages.push_back(*message);
  }
  ASSERT_EQ(messages.size(), 2u) << read_file(dir + "/sub.txt");
  EXPECT_EQ(messages[0].board, "gate-3");
  EXPECT_EQ(messages[0].seq, 1u);
  EXPECT_EQ(messages[1].seq, 2u);
  EXPECT_EQ(messages[1].fps, 24);
  EXPECT_EQ(messages[1].current, 1);
  EXPECT_EQ(messages[1].count, 5);
  EXPECT_EQ(messages[1].total, 7);
  EXPECT_GT(messages[1].time_ms, 0);
  EXPECT_EQ(retained_status(), "online\n");
  // The same counts for Prometheus, and the outbox empty once the broker acknowledged both.
  httplib::Client scrape("127.0.0.1", metrics_port);
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto response = scrape.Get("/metrics");
        text = response ? response->body : "";
        return text.find("tripline_outbox_reports 0\n") != std::string::npos;
      },
      10s))
      << text;
  for (const char* line :
       {"tripline_crossings_total 7\n", "tripline_reports_received_total 2\n", "tripline_fps 24\n",
        "tripline_current_detections 1\n", "tripline_broker_connected 1\n",
        "tripline_messages_rejected_total{reason=\"short\"} "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  rx->kill();
  EXPECT_TRUE(wait_until([&] { return retained_status() == "offline\n"; }, 15s));
}

// The broker is away while reports come: they wait in the outbox and all arrive, in order, once
// it is back; the fleet takes each once.
TEST_F(BrokerTest, BrokerRestartLosesNothing) {
  auto far = fleet(6);
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 2));
  ASSERT_TRUE(wait_until([&] { return fleet_reports().size() == 2; }, 20s))
      << read_file(dir + "/fleet.log");
  broker->stop();
  for (int count = 3; count <= 5; ++count) ASSERT_TRUE(send_report(telemetry_port, 25, 0, count));
  // The three reports are taken and an attempt to reconnect has failed.
  ASSERT_TRUE(wait_until(
      [&] {
        return count_lines_with(dir + "/rx.log", " total=15") == 1 &&
               count_lines_with(dir + "/rx.log", "cannot connect") == 1;
      },
      10s))
      << read_file(dir + "/rx.log");
  EXPECT_EQ(fleet_reports().size(), 2u);
  broker->start();
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 6));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=1 total=1", "seq=2 total=3", "seq=3 total=6",
                                           "seq=4 total=10", "seq=5 total=15", "seq=6 total=21"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "connection lost"), 1) << read_file(dir + "/rx.log");
  EXPECT_NE(read_file(dir + "/totals.json").find("\"gate-3\":{\"seq\":6,\"total\":21"),
            std::string::npos);
}

// A receiver killed outright while the broker is away keeps its outbox and total: the restarted
// one publishes what waited, then carries on with the next seq and the running total.
TEST_F(BrokerTest, ReceiverKilledAndRestartedContinuesOutboxAndTotals) {
  auto far = fleet(4);
  {
    auto rx = receiver(dir + "/rx1.log");
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 4));
    ASSERT_TRUE(wait_until([&] { return fleet_reports().size() == 1; }, 20s))
        << read_file(dir + "/fleet.log");
    broker->stop();
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 5));
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 6));
    ASSERT_TRUE(
        wait_until([&] { return count_lines_with(dir + "/rx1.log", "total=15") == 1; }, 10s));
    rx->kill();
  }
  broker->start();
  auto rx = receiver(dir + "/rx2.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx2.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=1 total=4", "seq=2 total=9", "seq=3 total=15",
                                           "seq=4 total=16"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx2.log", " count=1 total=16"), 1)
      << read_file(dir + "/rx2.log");
}

// A small tmpfs of the test's own; unmounted when the test ends.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  explicit SmallDisk(const std::string& dir) : path(dir) {
    mkdir(path.c_str(), 0755);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=32k") == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  // Takes every free byte: whole pages, then what is left of the last one.
  void fill() {
    std::FILE* f = std::fopen((path + "/filler").c_str(), "wb");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string page(4096, 'x');
    while (std::fwrite(page.data(), 1, page.size(), f) == page.size()) {
    }
    while (std::fwrite("x", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void free_space() { std::remove((path + "/filler").c_str()); }
};

// A full disk under the outbox and the state file: one line for each when writing first fails,
// every report still published later and in order, the outbox file whole records throughout,
// and both files written again once there is room.
TEST_F(BrokerTest, FullDiskIsSaidOnceAndRecoveredFrom) {
  SmallDisk disk(dir + "/small");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); run as root or in a user namespace";
  data = disk.path + "/data";
  broker->stop();  // the outbox must keep everything
  const std::string log = dir + "/rx.log";
  auto rx = receiver(log);
  int sent = 0, total = 0;
  auto report = [&](int count) {
    ++sent;
    total += count;
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, count));
    ASSERT_TRUE(wait_until(
        [&] { return count_lines_with(log, " total=" + std::to_string(total)) == 1; }, 10s))
        << read_file(log);
  };
  report(1);
  disk.fill();
  for (int i = 0; i < 80 && count_lines_with(log, "cannot write the outbox") == 0; ++i) report(2);
  ASSERT_EQ(count_lines_with(log, "cannot write the outbox"), 1) << read_file(log);
  EXPECT_EQ(count_lines_with(log, "No space left on device"), 2)
      << read_file(log);  // outbox and state
  report(3);
  report(3);
  EXPECT_EQ(count_lines_with(log, "cannot write the outbox"), 1) << read_file(log);
  EXPECT_EQ(count_lines_with(log, "cannot save the state"), 1) << read_file(log);
  EXPECT_EQ(receiver::recover_records(read_file(data + "/outbox")).problem, "");
  disk.free_space();
  report(4);
  EXPECT_EQ(count_lines_with(log, "written again: "), 1) << read_file(log);
  EXPECT_EQ(count_lines_with(log, "state saved again"), 1) << read_file(log);
  EXPECT_EQ(receiver::recover_records(read_file(data + "/outbox")).records.size(),
            std::size_t(sent));
  broker->start();
  auto far = fleet(sent);
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(log);
  const auto lines = fleet_reports();
  ASSERT_EQ(lines.size(), std::size_t(sent));
  EXPECT_EQ(seq_total(lines.back()),
            "seq=" + std::to_string(sent) + " total=" + std::to_string(total));
  rx.reset();
}

// A state file that fell behind the outbox (its writes failed on a full disk, then the receiver
// died) must not give a seq twice nor lose the total of the reports the outbox kept.
TEST_F(BrokerTest, StateBehindTheOutboxContinuesFromTheNewestRecord) {
  mkdir(data.c_str(), 0755);
  ASSERT_EQ(receiver::save_state(data + "/state", {3, 10, 2}), "");
  {
    std::vector<std::string> warnings;
    receiver::Outbox o(data + "/outbox", 100, 0, &warnings);
    o.append({3, protocol::report_message_json({"gate-3", 3, 0, 25, 0, 5, 15})});
    o.append({4, protocol::report_message_json({"gate-3", 4, 0, 25, 0, 6, 21})});
  }
  auto far = fleet(3);
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=3 total=15", "seq=4 total=21", "seq=5 total=22"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "continuing from seq 5, total 21"), 1)
      << read_file(dir + "/rx.log");
}

// Settings that cannot work are refused before anything starts, with one line that does not
// repeat a secret.
TEST(ReceiverMqttSettings, RefusedWithOneLine) {
  const std::string dir = testsupport::make_temp_dir("settings");
  { std::ofstream(dir + "/long-password") << std::string(5000, 'p'); }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--mqtt", "tcp://127.0.0.1:1883", "--board", "b"}, "must start with mqtt://"},
      {{"--mqtt", "mqtt://127.0.0.1:70000", "--board", "b"}, "not from 1 to 65535"},
      {{"--mqtt", "mqtt://" + std::string(400, 'h'), "--board", "b"}, "longer than"},
      {{"--mqtt", "mqtt://user:hunter2@127.0.0.1", "--board", "b"},
       "must not hold a user or password"},
      {{"--mqtt", "mqtt://127.0.0.1"}, "--mqtt needs --board"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "a/b"}, "topic level"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", std::string(100, 'b')}, "longer than 64"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-password-file",
        dir + "/long-password"},
       "longer than 1024"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-password-file", dir + "/none"},
       "cannot read the password file"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-cafile", dir + "/ca.pem"},
       "need an mqtts:// URL"},
      {{"--mqtts", "x"}, ""},
      {{"--board", "b"}, "the MQTT options need --mqtt"},
      {{"--metrics", "0.0.0.0"}, "ADDRESS:PORT"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"tripline-receiver", "--data-dir", dir + "/data"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {}, dir + "/out.txt");
    const auto status = p.wait_exit(10s);
    const std::string out = read_file(dir + "/out.txt");
    std::remove((dir + "/out.txt").c_str());
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.args[0];
    EXPECT_NE(WEXITSTATUS(*status), 0) << out;
    if (!*c.says) continue;  // CLI11's own refusal of an unknown option
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("ppp"), std::string::npos) << out;
  }
  EXPECT_NE(access((dir + "/data").c_str(), F_OK), 0)
      << "nothing is created before the settings are checked";
}

}  // namespace
