/*
 * Checks the replay of detections from a text script, from the smallest step up: one line becomes
 * a list of records, a stream becomes a list of frames, a running number picks a frame, and a
 * detector built from a file hands out one frame per detect call. Bad input surfaces differently
 * at each level: the line parser throws, the script loader returns the message in error, and the
 * detector factory returns a null result. Looping is switched by an environment variable, which
 * the fixture clears after each of its tests.
 */
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "detector.h"
#include "process.h"
#include "replay_file.h"

namespace {

using board::parse_replay_line;

// Element-wise equality that treats nan as equal to nan.
bool same(const protocol::DetectionList& a, const protocol::DetectionList& b) {
  // Sizes are compared before elements so that b is never indexed past its end. Since == holds for
  // 0 and -0, the sign of a zero is not checked.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (!(a[i][j] == b[i][j] || (std::isnan(a[i][j]) && std::isnan(b[i][j])))) return false;
  }
  return true;
}

TEST(ReplayLine, ParsesRecordsAsStrtofReadsThem) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    const char* line;
    bool is_frame;
    protocol::DetectionList records;
  };
  // A comment line is no frame, while a blank line or "-" is a frame without records. Between two
  // bars, though, nothing means an empty record: "1 2 | | 3" gives three. Values beyond float
  // range become infinity or 0, and 0x1p-3 is 1/8.
  const Case cases[] = {
      {"# comment", false, {}},
      {"   # indented comment", false, {}},
      {"", true, {}},
      {"  \t\r", true, {}},
      {"-", true, {}},
      {" - # nothing here", true, {}},
      {"0 0.9 0 0.1 0.2 0.3 0.4", true, {{0, 0.9f, 0, 0.1f, 0.2f, 0.3f, 0.4f}}},
      {"1,2,3 | 4 5;6", true, {{1, 2, 3}, {4, 5}, {6}}},
      {"nan inf -inf INFINITY -0", true, {{nan, inf, -inf, inf, -0.0f}}},
      {"1e40 -1e40 1e-50 0x1p-3", true, {{inf, -inf, 0.0f, 0.125f}}},
      {"1 2 | | 3", true, {{1, 2}, {}, {3}}},
      {"5 # trailing comment", true, {{5}}},
      {"0.25 0.5\r", true, {{0.25f, 0.5f}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_replay_line(c.line);
    EXPECT_EQ(parsed.is_frame, c.is_frame) << c.line;
    EXPECT_TRUE(same(parsed.records, c.records)) << c.line;
  }
}

TEST(ReplayLine, RejectsWhatIsNotANumberAndSaysWhat) {
  // "1.5x" and "nanx" start with a valid number, so a token has to be consumed whole to count.
  for (const char* line : {"0 abc 1", "1.5x", "0 0 0 | 1 2 nanx", "--1", "1..2"}) {
    try {
      parse_replay_line(line);
      ADD_FAILURE() << "accepted " << line;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not a number"), std::string::npos) << e.what();
    }
  }
}

TEST(ReplayLine, TakesTenThousandRecordsAndAThousandElementsOnOneLine) {
  std::string line;
  for (int i = 0; i < 10000; ++i) line += (i ? "|" : "") + std::string("0 1 0 0.1 0.2 0.3 0.4");
  EXPECT_EQ(parse_replay_line(line).records.size(), 10000u);
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += std::to_string(i) + " ";
  const auto parsed = parse_replay_line(wide);
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].size(), 1000u);
  EXPECT_EQ(parsed.records[0][999], 999.0f);
}

TEST(ReplayScript, CommentsAreNoFramesAndErrorsNameTheLine) {
  std::istringstream good("# header\n0 1 0 .1 .1 .2 .2\n\n-\n# between\n1 2\n");
  const auto script = board::load_replay(good);
  EXPECT_EQ(script.error, "");
  ASSERT_EQ(script.frames.size(), 4u);
  EXPECT_EQ(script.frames[0].size(), 1u);
  EXPECT_TRUE(script.frames[1].empty());
  EXPECT_TRUE(script.frames[2].empty());

  std::istringstream bad("1 2\n# fine\n3 oops\n4\n");
  EXPECT_EQ(board::load_replay(bad).error, "line 3: 'oops' is not a number");
}

TEST(ReplayScript, AfterTheLastFrameComesNothingOrTheFirstAgain) {
  using board::replay_index;
  EXPECT_EQ(replay_index(0, 3, false), 0u);
  EXPECT_EQ(replay_index(2, 3, false), 2u);
  EXPECT_EQ(replay_index(3, 3, false), std::nullopt);
  EXPECT_EQ(replay_index(3, 3, true), 0u);
  EXPECT_EQ(replay_index(7, 3, true), 1u);
  // With no frames there is nothing to wrap around to, even when looping.
  EXPECT_EQ(replay_index(0, 0, true), std::nullopt);
}

class ReplayDetector : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const std::string path = testsupport::make_temp_dir("replay") + "/script.txt";
    std::ofstream(path) << text;
    return path;
  }
  // The environment outlives a test, so a leftover value could make the next detector loop.
  void TearDown() override { unsetenv("TRIPLINE_REPLAY_LOOP"); }
  // 1620 rows are 1080 * 3 / 2, one 1920x1080 I420 picture in a single channel.
  cv::Mat frame_ = cv::Mat(1620, 1920, CV_8UC1, cv::Scalar(0));
};

TEST_F(ReplayDetector, ReplaysFrameByFrameThenNothing) {
  auto detector = board::make_replay_detector(write("0 1 0 .1 .2 .3 .4\n-\n5 | 6\n"));
  ASSERT_TRUE(detector);
  EXPECT_EQ(detector->detect(frame_).size(), 1u);
  EXPECT_EQ(detector->detect(frame_).size(), 0u);
  EXPECT_EQ(detector->detect(frame_).size(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(detector->detect(frame_).empty());
}

TEST_F(ReplayDetector, LoopsWhenAsked) {
  setenv("TRIPLINE_REPLAY_LOOP", "1", 1);
  auto detector = board::make_replay_detector(write("1\n2 | 3\n"));
  ASSERT_TRUE(detector);
  for (std::size_t expected : {1u, 2u, 1u, 2u, 1u})
    EXPECT_EQ(detector->detect(frame_).size(), expected);
}

TEST_F(ReplayDetector, AMissingOrMalformedFileBuildsNoDetector) {
  EXPECT_FALSE(board::make_replay_detector("/nonexistent/replay.txt"));
  // One malformed line rejects the whole file, valid first line included.
  EXPECT_FALSE(board::make_replay_detector(write("1 2\nnot numbers\n")));
}

}  // namespace
