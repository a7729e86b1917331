// However the telemetry receiver misbehaves, a report must not hold the frame loop for more than
// about 250 ms in all. The pause is measured where it shows: the clock readings of the box lists
// that tripline publishes every pass, at 25 frames a second, across a whole report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

enum class Misbehaviour { kNeverAccepting, kNeverReading, kResetting, kOneByteASecond };

// A receiver on 127.0.0.1:8700 that misbehaves in one way for as long as it lives.
class BadReceiver {
 public:
  explicit BadReceiver(Misbehaviour kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = testsupport::loopback_address(kTelemetryPort);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, kind == Misbehaviour::kNeverAccepting ? 0 : 16) != 0)
      throw std::runtime_error(std::string("cannot listen on 8700: ") + std::strerror(errno));
    if (kind == Misbehaviour::kNeverAccepting) {
      // Fill the accept queue ourselves, so that tripline's connections find it full.
      for (int i = 0; i < 3; ++i) {
        fillers_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers_.back().fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }
      std::this_thread::sleep_for(200ms);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BadReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    auto next_byte = Clock::now();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        Connection c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (c.open() && kind_ == Misbehaviour::kResetting) {
          c.reset();
        } else if (c.open()) {
          held_.push_back(std::move(c));
        }
      }
      if (kind_ == Misbehaviour::kOneByteASecond && Clock::now() >= next_byte) {
        next_byte += 1s;
        for (const Connection& c : held_) {
          char byte;
          ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
        }
      }
    }
  }

  Misbehaviour kind_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> fillers_, held_;
};

struct PauseCase {
  const char* name;
  Misbehaviour kind;
  int lost;  // messages lost with "Fail to connect to the socket.", -1 when either may happen
};

class ReportPause : public ::testing::TestWithParam<PauseCase> {
 protected:
  Board board_;
};

TEST_P(ReportPause, AReportHoldsTheFrameLoopAbout250msAtMost) {
  BadReceiver receiver(GetParam().kind);
  BoxWatch boxes(board_.boxes);
  Process source = board_.start_source(25);
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(boxes.wait_for(25, 15s)) << "tripline publishes nothing";
  // The first report comes a little over 10 s after start-up; wait until it is over and a few
  // more passes have been published.
  ASSERT_TRUE(wait_log(board_.log, "socket_send", 4, 20s)) << testsupport::read_file(board_.log);
  const std::size_t after_report = boxes.poll().size();
  ASSERT_TRUE(boxes.wait_for(after_report + 10, 5s)) << "the frame loop stopped after a report";
  EXPECT_TRUE(tripline.running());

  const auto& lists = boxes.poll();
  int64_t longest = 0;
  for (std::size_t i = 1; i < lists.size(); ++i)
    longest = std::max(longest, lists[i].ms - lists[i - 1].ms);
  // Four messages of 60 ms at most, and the frame that arrives meanwhile.
  EXPECT_LT(longest, 400) << "the frame loop paused for " << longest << " ms";
  std::printf("longest pause of the frame loop: %lld ms over %zu passes\n", (long long)longest,
              lists.size());
  if (GetParam().lost >= 0) {
    EXPECT_EQ(log_count(board_.log, "Fail to connect to the socket."), GetParam().lost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, ReportPause,
    ::testing::Values(PauseCase{"ListeningNeverAccepting", Misbehaviour::kNeverAccepting, 4},
                      PauseCase{"AcceptingNeverReading", Misbehaviour::kNeverReading, 0},
                      PauseCase{"Resetting", Misbehaviour::kResetting, -1},
                      PauseCase{"ReadingOneByteASecond", Misbehaviour::kOneByteASecond, 0}),
    [](const ::testing::TestParamInfo<PauseCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace faults
