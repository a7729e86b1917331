// tripline-audit hands its windows to a real tripline-receiver over the receiver's audit socket,
// and the receiver publishes them on tripline/<board>/audit through Debian's mosquitto: every
// window the audit made reaches a subscriber once, in order, with the receiver's seqs, while the
// broker is away, while the receiver is away, and after a kill -9 of the receiver; Prometheus
// sees the reference's running total and the last window's capture ratio.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "audit_record.h"
#include "broker_rig.h"
#include "descriptor.h"
#include "loopback.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using fleettest::Broker;
using testsupport::count_lines_with;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

// The first window of a board the tool calls "lab" (the receiver sends it on as its own board).
protocol::AuditRecord lab_window() {
  protocol::AuditRecord w;
  w.board = "lab";
  w.seq = 1;
  w.time_ms = 1797627062123;
  w.window_ms = 10000;
  w.left = 640;
  w.right = 1280;
  return w;
}

struct AuditUplink : ::testing::Test {
  void SetUp() override {
    if (!fleettest::have_mosquitto())
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    broker = std::make_unique<Broker>(dir);
  }
  std::string dir = testsupport::make_temp_dir("auditup");
  std::string socket_path = dir + "/audit.sock";
  int telemetry_port = testsupport::free_loopback_port();
  int metrics_port = testsupport::free_loopback_port();
  std::unique_ptr<Broker> broker;

  std::unique_ptr<Process> receiver(const std::string& log) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{"tripline-receiver", "--port", std::to_string(telemetry_port),
                                 "--mqtt", broker->url(), "--board", "gate-3", "--data-dir",
                                 dir + "/data", "--audit-socket", socket_path, "--metrics",
                                 "127.0.0.1:" + std::to_string(metrics_port)},
        testsupport::Env{}, log);
    EXPECT_TRUE(wait_until([&] { return access(socket_path.c_str(), F_OK) == 0; }, 10s))
        << read_file(log);
    return p;
  }
  // No box lists come: each window is empty, but a window all the same, made every 0.3 s.
  std::unique_ptr<Process> audit() {
    return std::make_unique<Process>(
        std::vector<std::string>{"tripline-audit", "--shm", "/tripline-auditup-none", "--left",
                                 "700", "--right", "1200", "--window", "0.3", "--receiver",
                                 socket_path},
        testsupport::Env{}, dir + "/audit.log");
  }
  // A persistent QoS 1 subscriber: what comes while it is cut off waits for it at the broker.
  std::unique_ptr<Process> subscriber() {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{fleettest::kMosquittoSub, "-h", "127.0.0.1", "-p",
                                 std::to_string(broker->port()), "-i", "audit-sub", "-c", "-q", "1",
                                 "-t", "tripline/gate-3/audit"},
        testsupport::Env{}, dir + "/sub.txt");
    EXPECT_TRUE(broker->subscribed("audit-sub", "tripline/gate-3/audit")) << broker->log();
    return p;
  }
  // A connection to the receiver's audit socket (closed when dropped).
  plumbing::Fd connect_audit() {
    plumbing::Fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // The lines on a connection of their own, and every answer to them.
  std::string send_lines(const std::string& bytes) {
    const plumbing::Fd fd = connect_audit();
    EXPECT_EQ(send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    shutdown(fd.get(), SHUT_WR);
    std::string answers;
    char chunk[256];
    for (ssize_t n; (n = recv(fd.get(), chunk, sizeof chunk, 0)) > 0;) answers.append(chunk, n);
    return answers;
  }
  int windows_made() { return count_lines_with(dir + "/audit.log", "window "); }
  std::vector<protocol::AuditRecord> received() {
    std::vector<protocol::AuditRecord> out;
    std::istringstream lines(read_file(dir + "/sub.txt"));
    for (std::string line; std::getline(lines, line);) {
      std::string why;
      const auto r = protocol::parse_audit_record(line, &why);
      EXPECT_TRUE(r) << line << ": " << why;
      if (r) out.push_back(*r);
    }
    return out;
  }
  std::string metrics() {
    httplib::Client scrape("127.0.0.1", metrics_port);
    const auto response = scrape.Get("/metrics");
    return response ? response->body : "";
  }
  // The audit stopped (its last, partial window handed over first), every window it made is on
  // the topic once: seqs 1..N, in order. A receiver killed between the broker's acknowledgement
  // and its own note of it publishes those windows again (QoS 1 is at least once): with
  // `repeats` the topic may carry such a window twice, the same window under the same seq, which
  // a consumer takes once by its seq.
  void expect_each_window_once(Process* audit_process, bool repeats = false) {
    ::kill(audit_process->pid(), SIGTERM);
    ASSERT_TRUE(audit_process->wait_exit(10s)) << read_file(dir + "/audit.log");
    const int made = windows_made();
    ASSERT_GT(made, 3);
    ASSERT_TRUE(wait_until([&] { return int(received().size()) >= made; }, 20s))
        << made << " made\n"
        << read_file(dir + "/audit.log") << read_file(dir + "/rx.log");
    // Every window acknowledged by the broker: nothing can be published again after this.
    ASSERT_TRUE(wait_until(
        [&] {
          return metrics().find("tripline_audit_outbox_windows{board=\"gate-3\"} 0\n") !=
                 std::string::npos;
        },
        10s))
        << metrics();
    std::vector<protocol::AuditRecord> got;
    for (const protocol::AuditRecord& r : received()) {
      const bool again = repeats && std::any_of(got.begin(), got.end(),
                                                [&](const auto& g) { return g.seq == r.seq; });
      if (!again) {
        got.push_back(r);
        continue;
      }
      const auto first =
          std::find_if(got.begin(), got.end(), [&](const auto& g) { return g.seq == r.seq; });
      EXPECT_EQ(protocol::audit_record_json(*first), protocol::audit_record_json(r))
          << "seq " << r.seq << " twice with different windows";
    }
    ASSERT_EQ(int(got.size()), made) << read_file(dir + "/sub.txt");
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, i + 1);
      EXPECT_EQ(got[i].board, "gate-3");
      EXPECT_EQ(got[i].left, 700);
    }
  }
};

TEST_F(AuditUplink, EveryWindowArrivesOnceAcrossABrokerOutage) {
  auto sub = subscriber();
  auto rx = receiver(dir + "/rx.log");
  auto a = audit();
  ASSERT_TRUE(wait_until([&] { return received().size() >= 2; }, 10s))
      << read_file(dir + "/rx.log");
  broker->stop();
  // Windows go on into the receiver's audit outbox meanwhile.
  const int before = windows_made();
  ASSERT_TRUE(wait_until([&] { return windows_made() >= before + 4; }, 10s));
  EXPECT_NE(metrics().find("tripline_broker_connected{board=\"gate-3\"} 0"), std::string::npos);
  broker->start();
  expect_each_window_once(a.get());
  // Both metrics: no reference crossings in empty windows, so no ratio either.
  const std::string text = metrics();
  EXPECT_NE(text.find("tripline_reference_crossings_total{board=\"gate-3\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE tripline_capture_ratio gauge\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tripline_capture_ratio{"), std::string::npos) << text;
}

// A receiver that is not there yet, and one killed outright and started again: the audit keeps
// its windows until the receiver answers for each, and the receiver goes on with its seqs.
TEST_F(AuditUplink, TheReceiverAwayOrKilledLosesNoWindow) {
  auto sub = subscriber();
  auto a = audit();
  ASSERT_TRUE(wait_until([&] { return windows_made() >= 3; }, 10s));
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(wait_until([&] { return received().size() >= 3; }, 10s))
      << read_file(dir + "/rx.log");
  rx->kill();
  const int before = windows_made();
  ASSERT_TRUE(wait_until([&] { return windows_made() >= before + 3; }, 10s));
  rx = receiver(dir + "/rx2.log");
  expect_each_window_once(a.get(), /*repeats=*/true);
  EXPECT_GE(count_lines_with(dir + "/audit.log", "takes the windows again"), 1)
      << read_file(dir + "/audit.log");
}

// The ratio and the reference's total for Prometheus, from windows with crossings; a window sent
// again after its answer was lost (the same line twice) is taken once; a line that is no window
// is refused with a reason and nothing else is harmed.
TEST_F(AuditUplink, MetricsAndRepeatsOnTheSocket) {
  auto rx = receiver(dir + "/rx.log");
  protocol::AuditRecord w = lab_window();
  w.counter = 3;
  w.reference = 4;
  const std::string first = protocol::audit_record_json(w) + "\n";
  w.seq = 2;
  w.time_ms += 10000;
  w.counter = 1;
  w.reference = 5;
  const std::string second = protocol::audit_record_json(w) + "\n";
  EXPECT_EQ(send_lines(first + first + "{\"board\":1}\n" + second),
            "ok\nok\nrefused \"board\" is not a string\nok\n");
  EXPECT_EQ(send_lines(second), "ok\n");
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = metrics();
        return text.find("tripline_audit_windows_total{board=\"gate-3\"} 2\n") != std::string::npos;
      },
      10s))
      << text;
  EXPECT_NE(text.find("tripline_reference_crossings_total{board=\"gate-3\"} 9\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tripline_capture_ratio{board=\"gate-3\"} 0.200\n"), std::string::npos)
      << text;
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "audit window refused"), 1)
      << read_file(dir + "/rx.log");
}

// Peers that connect to the audit socket and never say a word cannot keep a window out: the
// receiver holds a few connections, each for a deadline, and the oldest makes room.
TEST_F(AuditUplink, IdlePeersOnTheSocketKeepNoWindowOut) {
  auto rx = receiver(dir + "/rx.log");
  std::vector<plumbing::Fd> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(connect_audit());
  const protocol::AuditRecord w = lab_window();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(send_lines(protocol::audit_record_json(w) + "\n"), "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, testsupport::scaled(5000ms));
}

}  // namespace
