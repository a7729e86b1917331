// Start-up and the frame loop's passes against the fake board.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>

#include <cstdlib>

#include <opencv2/core.hpp>

#include "fake_platform.h"
#include "pipeline.h"
#include "process.h"
#include "stdout_capture.h"
#include "telemetry.h"
#include "tracker.h"

namespace {

// Atomic because the thread that start_up starts sets it while the test thread polls it. Nothing
// puts it back to false, so a second test waiting on it would pass at once.
std::atomic<bool> control_started{false};
void fake_control_body() { control_started = true; }

using Calls = std::vector<std::string>;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_system_state();
    buffer_ = static_cast<char*>(std::malloc(kFrameBytes));
  }
  void TearDown() override {
    std::free(buffer_);
    tracker_reset_for_tests();
  }
  char* buffer_ = nullptr;
  // The same list goes into every frame_pass of a test, so records left over from one pass would
  // show in the next.
  Detections detections_;
  int64_t report_start_ = 0;
};

TEST_F(PipelineTest, StartUpCallsInOrderAndStartsTheControlThread) {
  fake::clock_ms = 4242;
  EXPECT_EQ(start_up(fake_control_body), 4242);
  EXPECT_EQ(fake::calls, (Calls{"shm_init", "snpe_init", "getms"}));  // socket_init is ours
  EXPECT_TRUE(
      testsupport::wait_until([] { return control_started.load(); }, std::chrono::seconds(10)));
  // info holds port and address in network byte order: the port is converted back for comparison,
  // the loopback constant forward.
  EXPECT_EQ(info.sin_family, AF_INET);
  EXPECT_EQ(ntohs(info.sin_port), 8700);
  EXPECT_EQ(info.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(PipelineTest, PassCallsInOrderOverTheSameNonOwnedBuffer) {
  // Only one list is queued. The first pass takes it and publishes; the second finds none, which
  // is why its call sequence lacks ret_write.
  fake::detections.push_back({{0, 0, 0, 0.25f, 0.5f, 0.75f, 1.0f}});
  testsupport::StdoutCapture log;
  frame_pass(buffer_, detections_, report_start_);
  frame_pass(buffer_, detections_, report_start_);
  EXPECT_EQ(fake::calls, (Calls{"shm_read", "shm_pop", "snpe_run", "ret_write", "getms",  //
                                "shm_read", "shm_pop", "snpe_run", "getms"}));
  ASSERT_EQ(fake::read_buffers.size(), 2u);
  EXPECT_EQ(fake::read_buffers[0], buffer_);
  EXPECT_EQ(fake::read_buffers[1], buffer_);
  ASSERT_EQ(fake::mats.size(), 2u);
  // A step of 1920 equals the 1920 one-byte columns, so the rows lie without padding. The matrix
  // may only wrap the buffer, because TearDown frees it.
  for (const fake::MatSeen& m : fake::mats) {
    EXPECT_EQ(m.rows, 1620);
    EXPECT_EQ(m.cols, 1920);
    EXPECT_EQ(m.type, CV_8UC1);
    EXPECT_EQ(m.step, 1920u);
    EXPECT_EQ(m.data, buffer_);
    EXPECT_FALSE(m.owns_data);
  }
}

// A frame without detections: no publication, no counter call, no log line, but it is a frame.
TEST_F(PipelineTest, EmptyListIsCountedButNotPublishedOrLogged) {
  line_left = 300;
  line_right = 900;
  testsupport::StdoutCapture log;
  frame_pass(buffer_, detections_, report_start_);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(fake::published.empty());
  EXPECT_TRUE(points_last.empty());
  EXPECT_EQ(dax_telemetry_fps, 1);
}

// The list of the latest frame only: three records, then none, and the report finds zero.
TEST_F(PipelineTest, DetectionListIsReplacedEveryPass) {
  const std::vector<float> r = {0, 0, 0, 0.1f, 0.1f, 0.2f, 0.2f};
  fake::detections.push_back({r, r, r});
  testsupport::StdoutCapture log;
  frame_pass(buffer_, detections_, report_start_);
  EXPECT_EQ(detections_.size(), 3u);
  // The queue is used up by now, so a pass that appended instead of replacing would still leave
  // three records here.
  frame_pass(buffer_, detections_, report_start_);
  EXPECT_TRUE(detections_.empty());
  EXPECT_EQ(fake::published.size(), 1u);
}

}  // namespace
