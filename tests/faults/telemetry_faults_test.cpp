// Telemetry receivers that fail in each way a board meets: tripline loses the messages of that
// report and nothing else, is held up for at most about a second per message, keeps its
// descriptors and memory, and the next report to a working receiver carries fresh counters.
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
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSent = "Send Message: ";
constexpr const char* kFailed = "Fail to connect to the socket.";

// Peers on 127.0.0.1:8700 that need no process of their own.
class TelemetryPeer {
 public:
  enum class Kind {
    kRefusing,        // the port is bound but nothing listens: connections are refused
    kResetting,       // accepts and resets every connection at once
    kNeverReading,    // accepts and keeps every connection open without reading it
    kNeverAccepting,  // listens with a full backlog and never accepts
    kWorking,         // reads each message whole
  };

  explicit TelemetryPeer(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTelemetryPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("cannot bind 127.0.0.1:8700: ") + std::strerror(errno));
    if (kind == Kind::kRefusing) return;
    if (::listen(fd_, kind == Kind::kNeverAccepting ? 0 : 16) != 0)
      throw std::runtime_error(std::string("cannot listen on 8700: ") + std::strerror(errno));
    if (kind == Kind::kNeverAccepting) {
      // Fill the accept queue ourselves, so that tripline's connections find it full.
      for (int i = 0; i < 3; ++i) {
        fillers_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers_.back().fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }
      std::this_thread::sleep_for(200ms);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~TelemetryPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sizes_;
  }
  std::size_t held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Connection c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.open()) continue;
      if (kind_ == Kind::kResetting) {
        c.reset();
      } else if (kind_ == Kind::kNeverReading) {
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(std::move(c));
      } else {
        read_message(c.fd());
      }
    }
  }

  void read_message(int fd) {
    std::string bytes;
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[2048];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    std::lock_guard<std::mutex> hold(lock_);
    texts_.push_back(bytes.substr(0, bytes.find('\0')));
    sizes_.push_back(bytes.size());
  }

  Kind kind_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> fillers_;
  mutable std::mutex lock_;
  std::vector<Connection> held_;
  std::vector<std::string> texts_;
  std::vector<std::size_t> sizes_;
};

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

class TelemetryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_unique<Process>(board_.start_source());
    tripline_ = std::make_unique<Process>(board_.start_tripline());
    ASSERT_TRUE(send_command(std::to_string(kLeftLine) + "lineleft").closed_by_server);
    ASSERT_TRUE(send_command(std::to_string(kRightLine) + "lineright").closed_by_server);
    ASSERT_TRUE(frames_.loop_runs(25)) << "tripline does not read frames";
    footprint_ = std::make_unique<Footprint>(tripline_->pid());
  }

  // After each faulty report: tripline alive, the loop going on, nothing grown.
  void expect_unharmed(const std::string& row) {
    EXPECT_TRUE(tripline_->running()) << row;
    EXPECT_TRUE(frames_.loop_runs()) << row << ": the frame loop stopped";
    footprint_->check(row);
  }

  Board board_;
  FrameWatch frames_{board_.shm};
  std::unique_ptr<Process> source_, tripline_;
  std::unique_ptr<Footprint> footprint_;
};

TEST_F(TelemetryFaults, AbsentOrRefusingReceiverLosesOnlyThatReport) {
  {
    SCOPED_TRACE("nothing on port 8700");
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lines.failed - before.failed, 4);
    EXPECT_EQ(r.lines.sent - before.sent, 0);
    expect_unharmed("absent receiver");
  }
  {
    SCOPED_TRACE("port 8700 bound, nothing listening");
    TelemetryPeer refusing(TelemetryPeer::Kind::kRefusing);
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lines.failed - before.failed, 4);
    EXPECT_EQ(r.lines.sent - before.sent, 0);
    expect_unharmed("refusing receiver");
  }
  TelemetryPeer working(TelemetryPeer::Kind::kWorking);
  ASSERT_TRUE(wait_report(board_.log, message_lines(board_.log)).complete);
  ASSERT_TRUE(testsupport::wait_until([&] { return working.texts().size() >= 4; }, 5s));
  expect_fresh_report(working.texts());
  for (const std::size_t size : working.sizes()) EXPECT_EQ(size, 1024u);
}

// A reset before tripline's send must not raise SIGPIPE; a peer that never reads must not hold
// tripline's sockets open.
TEST_F(TelemetryFaults, ResettingOrNeverReadingReceiverCostsNoDescriptors) {
  {
    SCOPED_TRACE("every connection reset at once");
    TelemetryPeer resetting(TelemetryPeer::Kind::kResetting);
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lines.total() - before.total(), 4);
    expect_unharmed("resetting receiver");
  }
  {
    SCOPED_TRACE("connections accepted and never read");
    TelemetryPeer silent(TelemetryPeer::Kind::kNeverReading);
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lines.sent - before.sent, 4) << "1024 bytes fit the socket buffer: all sent";
    EXPECT_EQ(silent.held(), 4u);
    expect_unharmed("receiver that never reads");
  }
  TelemetryPeer working(TelemetryPeer::Kind::kWorking);
  ASSERT_TRUE(wait_report(board_.log, message_lines(board_.log)).complete);
  ASSERT_TRUE(testsupport::wait_until([&] { return working.texts().size() >= 4; }, 5s));
  expect_fresh_report(working.texts());
}

// A receiver that never accepts holds each message for its connection time-out and no longer;
// one stopped in the middle of a report loses nothing, since the kernel queues the connections,
// and gets them in order once it runs again.
TEST_F(TelemetryFaults, NeverAcceptingOrStoppedReceiverHoldsTheLoopBriefly) {
  {
    SCOPED_TRACE("backlog full, never accepting");
    TelemetryPeer full(TelemetryPeer::Kind::kNeverAccepting);
    const MessageLines before = message_lines(board_.log);
    const Report r = wait_report(board_.log, before);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.lines.failed - before.failed, 4);
    EXPECT_LT(r.took, 8s) << "each message may hold the loop about a second";
    expect_unharmed("receiver that never accepts");
  }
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
