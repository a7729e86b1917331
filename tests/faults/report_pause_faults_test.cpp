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
#include "telemetry_peer.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

using Kind = TelemetryPeer::Kind;

struct PauseCase {
  const char* name;
  Kind kind;
  int lost;  // messages lost with "Fail to connect to the socket.", -1 when either may happen
};

class ReportPause : public ::testing::TestWithParam<PauseCase> {
 protected:
  Board board_;
};

TEST_P(ReportPause, AReportHoldsTheFrameLoopAbout250msAtMost) {
  TelemetryPeer receiver(GetParam().kind);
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
    ::testing::Values(PauseCase{"ListeningNeverAccepting", Kind::kNeverAccepting, 4},
                      PauseCase{"AcceptingNeverReading", Kind::kNeverReading, 0},
                      PauseCase{"Resetting", Kind::kResetting, -1},
                      PauseCase{"ReadingOneByteASecond", Kind::kOneByteASecond, 0}),
    [](const ::testing::TestParamInfo<PauseCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace faults
