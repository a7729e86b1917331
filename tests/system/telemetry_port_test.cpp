// Reports on the telemetry port 8700: the window, the four messages, and receivers that are
// missing or never accept.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fake_platform.h"
#include "loopback.h"
#include "process.h"
#include "stdout_capture.h"
#include "telemetry.h"
#include "tracker.h"

namespace {

using namespace std::chrono_literals;

// Accepts on 8700 one connection at a time and keeps each connection's bytes.
class TestReceiver {
 public:
  TestReceiver() : listener_(testsupport::listen_loopback(kTelemetryPort, 16)) {
    if (!listener_.valid()) throw std::runtime_error("port 8700 is taken");
    thread_ = std::thread([this] { run(); });
  }
  ~TestReceiver() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool wait_for(std::size_t n) {
    return testsupport::wait_until([&] { return messages().size() >= n; }, 10s);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) continue;
      std::string bytes;
      char chunk[4096];
      ssize_t n;
      while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) bytes.append(chunk, std::size_t(n));
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(bytes);
    }
  }
  plumbing::Fd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_system_state();
    socket_init();
  }
  void TearDown() override { tracker_reset_for_tests(); }
  // passes - 1 passes inside the window, then one at the given reading.
  void run_window(int passes, int64_t last_reading, std::size_t records) {
    fake::clock_ms = start_;
    for (int i = 1; i < passes; ++i) report_step(0, start_);
    fake::clock_ms = last_reading;
    report_step(records, start_);
  }
  int64_t start_ = 1000;
};

std::string text_of(const std::string& message) { return message.substr(0, message.find('\0')); }

TEST_F(ReportTest, FourMessagesInOrderEach1024Bytes) {
  TestReceiver receiver;
  dax_telemetry_count = 2;
  testsupport::StdoutCapture log;
  run_window(253, start_ + 10001, 3);
  ASSERT_TRUE(receiver.wait_for(4));
  const auto messages = receiver.messages();
  ASSERT_EQ(messages.size(), 4u);
  const char* expected[] = {"25fps", "3current", "2count", "0info"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(messages[i].size(), kMessageSize);
    EXPECT_EQ(text_of(messages[i]), expected[i]);
  }
  EXPECT_EQ(start_, 11001);  // the next window starts at the reporting pass's reading
  EXPECT_EQ(dax_telemetry_fps, 0);
  EXPECT_EQ(dax_telemetry_count, 0);
  EXPECT_EQ(dax_telemetry_current, 3);
  const std::string text = log.text();
  EXPECT_NE(text.find("[socket_send]["), std::string::npos);
  EXPECT_NE(text.find("]: Send Message: 25fps\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]: Send Message: 0info\r\n"), std::string::npos) << text;
}

TEST_F(ReportTest, WindowClosesOnlyAfterMoreThan10000Ms) {
  TestReceiver receiver;
  testsupport::StdoutCapture log;
  run_window(148, start_ + 10000, 0);
  EXPECT_EQ(dax_telemetry_fps, 148);  // no report at exactly 10000
  EXPECT_EQ(start_, 1000);
  EXPECT_EQ(receiver.messages().size(), 0u);
  fake::clock_ms = 11001;
  report_step(0, start_);  // the 149th pass closes it: 149 / 10 rounds down
  ASSERT_TRUE(receiver.wait_for(4));
  EXPECT_EQ(text_of(receiver.messages()[0]), "14fps");
  // A single slow pass closes its own window: one pass over 10 is 0.
  fake::clock_ms = start_ + 30000;
  report_step(0, start_);
  ASSERT_TRUE(receiver.wait_for(8));
  EXPECT_EQ(text_of(receiver.messages()[4]), "0fps");
  EXPECT_EQ(text_of(receiver.messages()[5]), "0current");  // the reporting pass's records only
}

// No receiver: four failure lines, no Send Message, counters reset all the same.
TEST_F(ReportTest, MissingReceiverLosesTheReportAndResetsCounters) {
  dax_telemetry_count = 5;
  testsupport::StdoutCapture log;
  run_window(20, start_ + 10001, 1);
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  std::size_t failures = 0;
  for (std::size_t at = 0;
       (at = text.find("]: Fail to connect to the socket.\r\n", at)) != std::string::npos; ++at) {
    ++failures;
  }
  EXPECT_EQ(failures, 4u) << text;
  EXPECT_EQ(text.find("Send Message"), std::string::npos);
  EXPECT_EQ(dax_telemetry_count, 0);
  EXPECT_EQ(dax_telemetry_fps, 0);
}

// A receiver whose accept queue is full never completes connections; the message must be lost
// within its short bound instead of holding up the frame loop for minutes.
TEST_F(ReportTest, ReceiverThatNeverAcceptsDoesNotFreezeTheSender) {
  const plumbing::Fd listener = testsupport::listen_loopback(kTelemetryPort, 0);
  ASSERT_TRUE(listener.valid());
  std::vector<testsupport::Connection> fillers;
  ASSERT_TRUE(testsupport::fill_accept_queue(kTelemetryPort, 8, &fillers));
  testsupport::StdoutCapture log;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) socket_send(kMessageCount, 1);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 10s);
}

}  // namespace
