// The detector's faults: a model that is missing or not a model, and records no detector should
// deliver (NaN and infinities, an empty record, 1,000 elements, 10,000 records in one frame).
// Every box stays within the picture, the frame loop goes on, and nothing grows.
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "board_log.h"
#include "fault_support.h"

namespace faults {
namespace {

// Fractions k / 512 - 0.5 are exact in single precision and their products with 1920 and 1080
// too, so the expected pixel is plain truncation, limited to the picture.
float hostile_fraction(int k) { return float(k % 1024) / 512.0f - 0.5f; }
int32_t expected_pixel(float fraction, int32_t scale) {
  const float product = fraction * float(scale);
  return std::clamp(int32_t(product), 0, scale);
}

constexpr int kManyRecords = 10000;

std::string hostile_script() {
  std::string script;
  script += "0 0.9 0 nan inf -inf 1e40\n";
  script += "| 0 0.9 0 0.25 0.25 0.5 0.5\n";  // an empty record before a good one
  script += "0 0.9 0 0.5 0.5 0.75 0.75";
  for (int i = 7; i < 1000; ++i) script += " 7";
  script += "\n";
  char element[32];
  for (int i = 0; i < kManyRecords; ++i) {
    if (i > 0) script += " |";
    script += " 0 0.9 0";
    for (const int k : {i, i * 7, i * 13, i * 3}) {
      std::snprintf(element, sizeof element, " %.9g", double(hostile_fraction(k)));
      script += element;
    }
  }
  script += "\n|\n";  // a frame of empty records only
  return script;
}

TEST(DetectorFaults, HostileRecordsGiveBoxesWithinThePicture) {
  Board board;
  std::ofstream(board.replay) << hostile_script();
  BoxWatch boxes(board.boxes);
  FrameWatch frames(board.shm);
  Process source = board.start_source(10);
  Process tripline = board.start_tripline();
  ASSERT_TRUE(boxes.wait_for(4, 20s)) << testsupport::read_file(board.log);
  const Footprint footprint(tripline.pid());

  const auto& lists = boxes.poll();
  EXPECT_EQ(lists[0].values, (std::vector<int32_t>{0, 1080, 0, 1080})) << "NaN, inf, -inf, 1e40";
  EXPECT_EQ(lists[1].values, (std::vector<int32_t>{480, 270, 960, 540})) << "after an empty record";
  EXPECT_EQ(log_count(board.log, "dec[1]: (480,270), (960,540)"), 1)
      << "the log counts records as they stand in the list";
  EXPECT_EQ(lists[2].values, (std::vector<int32_t>{960, 540, 1440, 810})) << "1,000 elements";
  ASSERT_EQ(lists[3].values.size(), 4u * kManyRecords);
  for (int i = 0; i < kManyRecords; ++i) {
    const std::vector<int32_t> expected{expected_pixel(hostile_fraction(i), 1920),
                                        expected_pixel(hostile_fraction(i * 7), 1080),
                                        expected_pixel(hostile_fraction(i * 13), 1920),
                                        expected_pixel(hostile_fraction(i * 3), 1080)};
    const std::vector<int32_t> got(lists[3].values.begin() + 4 * i,
                                   lists[3].values.begin() + 4 * i + 4);
    ASSERT_EQ(got, expected) << "record " << i;
  }
  EXPECT_GE(log_count(board.log, "]: dec["), 3 + kManyRecords);

  // Two more rounds of the looping script, 10,000 records each: the loop goes on, nothing grows.
  ASSERT_TRUE(boxes.wait_for(12, 20s));
  EXPECT_TRUE(frames.loop_runs());
  EXPECT_TRUE(tripline.running());
  footprint.check("after three rounds of hostile records");
}

struct BadModel {
  const char* name;
  void (*make)(const std::string& path);  // writes the file, or not
};

class BadModelTest : public ::testing::TestWithParam<BadModel> {};

// The nn detector with a model it cannot use: one line at start-up that says the detector failed
// to load (the line tripline-demo looks for), no detections, and the frame loop and the control
// server carry on.
TEST_P(BadModelTest, NoDetectionsAndTheLoopGoesOn) {
  Board board;
  const std::string model = board.file("model.onnx");
  GetParam().make(model);
  BoxWatch boxes(board.boxes);
  FrameWatch frames(board.shm);
  Process source = board.start_source();
  Process tripline =
      board.start_tripline({{"TRIPLINE_DETECTOR", "nn"}, {"TRIPLINE_NN_MODEL", model}});
  ASSERT_TRUE(frames.loop_runs(10, 30s)) << testsupport::read_file(board.log);
  const Footprint footprint(tripline.pid());
  EXPECT_EQ(
      log_count(board.log, std::string(protocol::kBoardLogPrefix) + protocol::kDetectorLoadFailed +
                               "nn detector: cannot use the model " + model),
      1)
      << testsupport::read_file(board.log);
  EXPECT_EQ(log_count(board.log, protocol::kDetectorLoadFailed), 1) << "one line, not several";
  EXPECT_TRUE(send_command("capture").closed_by_server);
  EXPECT_EQ(folder_contents(board.captures).captures.size(), 1u);
  EXPECT_TRUE(frames.loop_runs(25));
  EXPECT_TRUE(boxes.poll().empty());
  footprint.check("with an unusable model");
}

INSTANTIATE_TEST_SUITE_P(
    Models, BadModelTest,
    ::testing::Values(BadModel{"Missing", [](const std::string&) {}},
                      BadModel{"Empty", [](const std::string& path) { std::ofstream{path}; }},
                      BadModel{"Garbage",
                               [](const std::string& path) {
                                 std::mt19937 random(3);
                                 std::ofstream out(path, std::ios::binary);
                                 for (int i = 0; i < 100000; ++i) out.put(char(random()));
                               }}),
    [](const ::testing::TestParamInfo<BadModel>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace faults
