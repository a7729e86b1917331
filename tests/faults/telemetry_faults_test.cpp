// Telemetry receivers that fail in each way a board meets: tripline loses the messages of that
// report and nothing else, is held up only briefly (report_pause_faults_test.cpp holds the frame
// loop's pause to its bound), keeps its descriptors and memory, and the next report to a working
// receiver carries fresh counters.
// Each test runs one tripline through several report windows (more than 10 s each), one fault
// per window, then a working receiver.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "log_line.h"
#include "telemetry_peer.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSent = protocol::kSendLogText;
constexpr const char* kFailed = "Fail to connect to the socket.";

// Message lines of the log: one per message, whether it was sent or lost.
struct MessageLines {
  int sent, failed;
  int total() const { return sent + failed; }
};
MessageLines message_lines(const std::string& log) {
  return {log_count(log, kSent), log_count(log, kFailed)};
}

// Waits for the report after `before`: four more message lines. Returns the lines then and how
// long the report took from its first line to its last.
struct Report {
  bool complete = false;
  MessageLines lines{0, 0};
  Clock::duration took{};
};
Report wait_report(const std::string& log, const MessageLines& before) {
  Report r;
  // A window is a little over 10 s; the first one also holds start-up.
  if (!testsupport::wait_until([&] { return message_lines(log).total() > before.total(); }, 30s))
    return r;
  const auto first = Clock::now();
  r.complete = testsupport::wait_until(
      [&] { return message_lines(log).total() >= before.total() + 4; }, 20s);
  r.took = Clock::now() - first;
  r.lines = message_lines(log);
  return r;
}

int leading_number(const std::string& text) { return std::atoi(text.c_str()); }

// A whole report from a working receiver, after failed ones: fps, current, count and info in
// order, and counters of this window alone. The source runs at 25 frames a second, so a rate
// over 37 means the lost windows' passes were carried over; one crossing every tenth pass means
// the count lies between the rate and the rate plus 1, also if lost crossings were kept.
void expect_fresh_report(const std::vector<std::string>& texts) {
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], std::to_string(leading_number(texts[0])) + "fps");
  EXPECT_EQ(texts[1], "1current");
  EXPECT_EQ(texts[2], std::to_string(leading_number(texts[2])) + "count");
  EXPECT_EQ(texts[3], "0info");
  const int fps = leading_number(texts[0]);
  const int count = leading_number(texts[2]);
  EXPECT_GT(fps, 0);
  EXPECT_LE(fps, 37);
  EXPECT_GE(count, fps);
  EXPECT_LE(count, fps + 1);
}

class TelemetryFaults : public RunningTripline {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_tripline());
    ASSERT_TRUE(send_command(std::to_string(kLeftLine) + "lineleft").closed_by_server);
    ASSERT_TRUE(send_command(std::to_string(kRightLine) + "lineright").closed_by_server);
    ASSERT_TRUE(frames_.loop_runs(25)) << "tripline does not read frames";
    take_footprint();
  }

  // One report window with a faulty receiver on port 8700 (none at all without a kind): what the
  // log says of its four messages, how many connections the peer holds at the end, and then
  // tripline must be unharmed.
  struct Window {
    int sent = 0, failed = 0;
    Clock::duration took{};
    std::size_t held = 0;
  };
  Window faulty_window(const std::string& row, std::optional<TelemetryPeer::Kind> kind) {
    SCOPED_TRACE(row);
    std::optional<TelemetryPeer> peer;
    if (kind) peer.emplace(*kind);
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    EXPECT_TRUE(r.complete) << "no whole report within the window";
    const int sent = r.lines.sent - before.sent;
    // The kernel completes the connections before the peer's thread accepts them: on a busy
    // machine the report can be whole before the peer holds what it was sent.
    if (kind == TelemetryPeer::Kind::kNeverReading)
      testsupport::wait_until([&] { return peer->held() >= std::size_t(sent); }, 5s);
    Window w{sent, r.lines.failed - before.failed, r.took, peer ? peer->held() : 0};
    expect_unharmed(row);
    return w;
  }

  // The next report, to a working receiver, arrives whole with counters of its window alone.
  void expect_fresh_report_after_faults() {
    TelemetryPeer working(TelemetryPeer::Kind::kWorking);
    ASSERT_TRUE(wait_report(board_.log, message_lines(board_.log)).complete);
    ASSERT_TRUE(testsupport::wait_until([&] { return working.texts().size() >= 4; }, 5s));
    expect_fresh_report(working.texts());
    for (const std::size_t size : working.sizes()) EXPECT_EQ(size, 1024u);
  }
};

TEST_F(TelemetryFaults, AbsentOrRefusingReceiverLosesOnlyThatReport) {
  const struct {
    const char* row;
    std::optional<TelemetryPeer::Kind> kind;
  } rows[] = {{"nothing on port 8700", std::nullopt},
              {"port 8700 bound, nothing listening", TelemetryPeer::Kind::kRefusing}};
  for (const auto& row : rows) {
    const Window w = faulty_window(row.row, row.kind);
    EXPECT_EQ(w.failed, 4) << row.row;
    EXPECT_EQ(w.sent, 0) << row.row;
  }
  expect_fresh_report_after_faults();
}

// A reset before tripline's send must not raise SIGPIPE; a peer that never reads must not hold
// tripline's sockets open.
TEST_F(TelemetryFaults, ResettingOrNeverReadingReceiverCostsNoDescriptors) {
  const Window reset =
      faulty_window("every connection reset at once", TelemetryPeer::Kind::kResetting);
  EXPECT_EQ(reset.sent + reset.failed, 4);
  const Window silent =
      faulty_window("connections accepted and never read", TelemetryPeer::Kind::kNeverReading);
  EXPECT_EQ(silent.sent, 4) << "1024 bytes fit the socket buffer: all sent";
  EXPECT_EQ(silent.held, 4u);
  expect_fresh_report_after_faults();
}

// A receiver that never accepts holds each message for its connection time-out and no longer;
// one stopped in the middle of a report loses nothing, since the kernel queues the connections,
// and gets them in order once it runs again.
TEST_F(TelemetryFaults, NeverAcceptingOrStoppedReceiverHoldsTheLoopBriefly) {
  const Window full =
      faulty_window("backlog full, never accepting", TelemetryPeer::Kind::kNeverAccepting);
  EXPECT_EQ(full.failed, 4);
  EXPECT_LT(full.took, 8s) << "a message may hold the loop only for its short bound";
  const std::string peer_out = board_.file("peer.out");
  Process peer({"fault-peer", "stop-after-fps"}, {}, peer_out);
  ASSERT_TRUE(wait_log(peer_out, "listening", 1, 5s));
  const auto texts = [&] {
    std::vector<std::string> lines;
    std::ifstream in(peer_out);
    for (std::string line; std::getline(in, line);)
      if (line != "listening") lines.push_back(line);
    return lines;
  };
  const MessageLines before = message_lines(board_.log);
  const Report r = wait_report(board_.log, before);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.lines.sent - before.sent, 4);
  // The kernel takes the messages before the peer reads them: on a busy machine the report can be
  // complete before the peer has printed the first one.
  ASSERT_TRUE(testsupport::wait_until([&] { return !texts().empty(); }, 5s))
      << "the peer never read the fps message";
  EXPECT_EQ(texts().size(), 1u) << "the peer stopped after the fps message";
  expect_unharmed("receiver stopped in the middle of a report");
  peer.signal(SIGCONT);
  ASSERT_TRUE(testsupport::wait_until([&] { return texts().size() >= 4; }, 5s));
  const std::vector<std::string> held = texts();
  EXPECT_NE(held[0].find("fps"), std::string::npos);
  EXPECT_EQ(held[1], "1current");
  EXPECT_NE(held[2].find("count"), std::string::npos);
  EXPECT_EQ(held[3], "0info");
  ASSERT_TRUE(wait_report(board_.log, message_lines(board_.log)).complete);
  ASSERT_TRUE(testsupport::wait_until([&] { return texts().size() >= 8; }, 5s));
  const std::vector<std::string> all = texts();
  expect_fresh_report({all.begin() + 4, all.begin() + 8});
}

}  // namespace
}  // namespace faults
