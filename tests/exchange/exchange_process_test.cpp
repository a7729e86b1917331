// The frame exchange between real processes: tripline-source as producer, exchange_probe (a
// consumer on libshm_mirel, as tripline uses it) as consumer, each test on its own shm name.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "exchange_layout.h"
#include "exchange_producer.h"
#include "process.h"
#include "shared_memory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

struct Frame {
  unsigned long long sequence;
  long long pattern;
};

std::vector<Frame> frames_in(const std::string& path) {
  std::vector<Frame> frames;
  std::istringstream lines(testsupport::read_file(path));
  std::string word;
  for (std::string line; std::getline(lines, line);) {
    Frame f{};
    if (std::sscanf(line.c_str(), "frame %llu %lld", &f.sequence, &f.pattern) == 2)
      frames.push_back(f);
  }
  return frames;
}

class ExchangeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::make_temp_dir("exchange");
    name_ = "/tripline-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_)
      if (c == '/' && &c != &name_[0]) c = '_';
    env_ = {{"TRIPLINE_SHM_NAME", name_}, {"TRIPLINE_CAPTURE_DIR", dir_ + "/captures"}};
  }
  void TearDown() override {
    ::shm_unlink(name_.c_str());
    std::filesystem::remove_all(dir_);
  }
  Process source(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), {"tripline-source", "--shm", name_});
    return Process(args, {}, out);
  }
  Process probe(long frames, int delay_ms, const std::string& out, int captures = 0) {
    return Process({"exchange_probe", std::to_string(frames), std::to_string(delay_ms),
                    std::to_string(captures)},
                   env_, out);
  }
  bool has_frames(const std::string& out, size_t n) { return frames_in(out).size() >= n; }

  std::string dir_, name_;
  testsupport::Env env_;
};

// A producer much faster than the consumer must never hand over a torn frame or an older one.
TEST_F(ExchangeProcesses, FastProducerGivesWholeFramesInOrder) {
  const std::string out = dir_ + "/probe.txt";
  Process producer = source({"--pattern", "--fps", "0", "--quiet"}, dir_ + "/source.txt");
  Process consumer = probe(60, 5, out);
  ASSERT_TRUE(consumer.wait_exit(60s).has_value()) << testsupport::read_file(out);
  const std::vector<Frame> frames = frames_in(out);
  ASSERT_EQ(frames.size(), 60u);
  bool skipped = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].pattern, 0) << "torn frame, sequence " << frames[i].sequence;
    // Sequence k carries pattern k - 1: the producer numbers from 1, the pattern from 0.
    EXPECT_EQ(frames[i].sequence, static_cast<unsigned long long>(frames[i].pattern) + 1);
    if (i > 0) {
      ASSERT_GT(frames[i].sequence, frames[i - 1].sequence);
      skipped |= frames[i].sequence > frames[i - 1].sequence + 1;
    }
  }
  EXPECT_TRUE(skipped) << "a live producer this fast should have overwritten unread frames";
}

// Lossless mode, consumer started first: every frame arrives, none is dropped.
TEST_F(ExchangeProcesses, LosslessLosesNoFrame) {
  const std::string out = dir_ + "/probe.txt", source_out = dir_ + "/source.txt";
  Process consumer = probe(40, 2, out);
  Process producer =
      source({"--pattern", "--lossless", "--fps", "0", "--frames", "40"}, source_out);
  ASSERT_TRUE(consumer.wait_exit(60s).has_value()) << testsupport::read_file(out);
  const auto status = producer.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::vector<Frame> frames = frames_in(out);
  ASSERT_EQ(frames.size(), 40u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].pattern, long(i));
  EXPECT_EQ(testsupport::count_lines_with(source_out, "wrote 40 frames"), 1);
  EXPECT_EQ(testsupport::count_lines_with(source_out, " 0 dropped"), 1);
}

// A producer that crashes and comes back (sequence numbers start again) must be picked up.
TEST_F(ExchangeProcesses, ConsumerFollowsRestartedProducer) {
  const std::string out = dir_ + "/probe.txt";
  Process consumer = probe(1000000, 0, out);
  {
    Process first = source({"--pattern", "--fps", "200", "--quiet"}, "");
    ASSERT_TRUE(testsupport::wait_until([&] { return has_frames(out, 20); }, 30s));
    first.kill();
  }
  const size_t before = frames_in(out).size();
  Process second = source({"--pattern", "--fps", "200", "--quiet"}, "");
  ASSERT_TRUE(testsupport::wait_until([&] { return has_frames(out, before + 20); }, 30s))
      << "consumer did not pick up the restarted producer";
  const std::vector<Frame> frames = frames_in(out);
  bool restarted = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].pattern, 0) << "torn frame at line " << i;
    if (i > 0 && frames[i].sequence < frames[i - 1].sequence) restarted = true;
  }
  EXPECT_TRUE(restarted);
}

// A consumer killed mid-stream and started again resumes a lossless stream where the last one
// released it; the producer, blocked meanwhile, goes on.
TEST_F(ExchangeProcesses, LosslessProducerResumesWithRestartedConsumer) {
  const std::string out1 = dir_ + "/probe1.txt", out2 = dir_ + "/probe2.txt";
  Process producer = source({"--pattern", "--lossless", "--fps", "0", "--quiet"}, "");
  long long last = -1;
  {
    Process consumer = probe(1000000, 1, out1);
    ASSERT_TRUE(testsupport::wait_until([&] { return has_frames(out1, 10); }, 30s));
    consumer.kill();
    last = frames_in(out1).back().pattern;
  }
  Process again = probe(20, 0, out2);
  ASSERT_TRUE(again.wait_exit(30s).has_value()) << testsupport::read_file(out2);
  const std::vector<Frame> frames = frames_in(out2);
  ASSERT_EQ(frames.size(), 20u);
  // The killed consumer may have taken one more frame than it printed.
  EXPECT_GE(frames[0].pattern, last + 1);
  EXPECT_LE(frames[0].pattern, last + 2);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].pattern, frames[i - 1].pattern + 1);
}

struct Corruption {
  const char* name;
  void (*apply)(protocol::ExchangeHeader&);
  const char* message;
};

class MismatchedHeader : public ExchangeProcesses,
                         public ::testing::WithParamInterface<Corruption> {};

// A header of another layout must be refused with one line naming the field, and the consumer
// must go on waiting until a valid producer takes the name over.
TEST_P(MismatchedHeader, IsRefusedOnceThenReplaced) {
  { protocol::ExchangeProducer valid(name_, false); }
  {
    protocol::SharedMapping mapping;
    bool missing = false;
    ASSERT_EQ(mapping.open_existing(name_, &missing), "");
    GetParam().apply(*static_cast<protocol::ExchangeHeader*>(mapping.base()));
  }
  const std::string out = dir_ + "/probe.txt";
  Process consumer = probe(5, 0, out);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::count_lines_with(out, GetParam().message) > 0; }, 20s))
      << testsupport::read_file(out);
  std::this_thread::sleep_for(500ms);  // several polls: the reason is still logged only once
  EXPECT_EQ(testsupport::count_lines_with(out, "refused"), 1) << testsupport::read_file(out);
  EXPECT_TRUE(frames_in(out).empty());

  Process producer = source({"--pattern", "--fps", "100", "--quiet"}, "");
  ASSERT_TRUE(consumer.wait_exit(30s).has_value()) << testsupport::read_file(out);
  for (const Frame& f : frames_in(out)) EXPECT_GE(f.pattern, 0);
  EXPECT_EQ(frames_in(out).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MismatchedHeader,
    ::testing::Values(Corruption{"magic",
                                 [](protocol::ExchangeHeader& h) { h.magic.store(0x12345678); },
                                 "refused: magic number is 0x12345678, expected 0x54524c58"},
                      Corruption{"version", [](protocol::ExchangeHeader& h) { h.version = 7; },
                                 "refused: layout version is 7, expected 1"},
                      Corruption{"geometry", [](protocol::ExchangeHeader& h) { h.width = 1280; },
                                 "refused: frame is 1280 x 1080, expected 1920 x 1080"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// Capture: nothing before the first frame; while frames flow, from another thread, whole PNGs of
// 1920x1080 and no temporary file left behind.
TEST_F(ExchangeProcesses, CaptureWritesWholePngsOnlyAfterTheFirstFrame) {
  const std::string out = dir_ + "/probe.txt";
  Process producer = source({"--object", "400,500,8,0", "--fps", "100", "--quiet"}, "");
  Process consumer = probe(50, 10, out, 3);
  ASSERT_TRUE(consumer.wait_exit(60s).has_value()) << testsupport::read_file(out);
  EXPECT_EQ(testsupport::count_lines_with(out, "capture skipped: no frame has been read yet"), 1);
  const std::vector<std::string> files = files_in(dir_ + "/captures");
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(testsupport::count_lines_with(out, "captured frame"), 3) << testsupport::read_file(out);
  for (const std::string& name : files) {
    EXPECT_EQ(name.rfind("capture-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".png") << name;
    const cv::Mat picture = cv::imread(dir_ + "/captures/" + name);
    ASSERT_FALSE(picture.empty()) << name;
    EXPECT_EQ(picture.cols, 1920);
    EXPECT_EQ(picture.rows, 1080);
    // The scene's bright object is in the picture: the capture is of a real frame.
    double low = 0, high = 0;
    cv::minMaxLoc(picture.reshape(1), &low, &high);
    EXPECT_GT(high, 150);
  }
}

// A capture folder that cannot be created gives one log line per capture and no file.
TEST_F(ExchangeProcesses, CaptureIntoUnwritableFolderLogsAndWritesNothing) {
  std::ofstream(dir_ + "/plainfile") << "x";
  env_["TRIPLINE_CAPTURE_DIR"] = dir_ + "/plainfile/captures";
  const std::string out = dir_ + "/probe.txt";
  Process producer = source({"--pattern", "--fps", "100", "--quiet"}, "");
  Process consumer = probe(20, 10, out, 1);
  ASSERT_TRUE(consumer.wait_exit(60s).has_value()) << testsupport::read_file(out);
  EXPECT_EQ(testsupport::count_lines_with(out, "failed: cannot create folder"), 1)
      << testsupport::read_file(out);
  EXPECT_EQ(files_in(dir_).size(), 2u);  // plainfile and probe.txt only
}

}  // namespace
