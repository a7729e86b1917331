// The decoding step: single-precision products, defined conversion of every float, the limits,
// centres, publication and the records it must skip.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_platform.h"
#include "pipeline.h"
#include "stdout_capture.h"
#include "tracker.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DecodePosition, SpecialValuesLimitsAndSinglePrecision) {
  struct Case {
    float fraction;
    int32_t scale;
    int32_t expected;
  };
  const Case cases[] = {
      {0.9f, 1080, 972},                          // a double-precision product would give 971
      {0.7f, 1920, 1344},                         // and 1343 here
      {0.25f, 1920, 480},    {1.0f, 1920, 1920},  // the upper bound is included
      {1.0f, 1080, 1080},    {1.2f, 1920, 1920},
      {-0.1f, 1920, 0},      {0.0005f, 1920, 0},  // 0.96: the fraction is dropped, not rounded
      {0.9999f, 1080, 1079}, {kNaN, 1920, 0},
      {-kNaN, 1080, 0},      {kInf, 1920, 1920},
      {kInf, 1080, 1080},    {-kInf, 1920, 0},
      {3.0e38f, 1920, 1920},  // the product overflows to infinity
      {-3.0e38f, 1080, 0},   {std::numeric_limits<float>::denorm_min(), 1920, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_position(c.fraction, c.scale), c.expected) << c.fraction << " x " << c.scale;
  }
}

TEST(SaturatingToInt32, EveryFloatHasADefinedResult) {
  EXPECT_EQ(saturating_to_int32(kNaN), 0);
  EXPECT_EQ(saturating_to_int32(kInf), INT32_MAX);
  EXPECT_EQ(saturating_to_int32(-kInf), INT32_MIN);
  EXPECT_EQ(saturating_to_int32(2147483648.0f), INT32_MAX);
  EXPECT_EQ(saturating_to_int32(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(saturating_to_int32(2147483520.0f), 2147483520);  // the largest float below 2^31
  EXPECT_EQ(saturating_to_int32(-1.9f), -1);                  // toward zero
  EXPECT_EQ(saturating_to_int32(1079.89f), 1079);
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_system_state();
    line_left = 300;
    line_right = 900;
  }
  void TearDown() override { tracker_reset_for_tests(); }
  static std::vector<float> record(float x1, float y1, float x2, float y2) {
    return {0, 0.9f, 0, x1, y1, x2, y2};
  }
};

TEST_F(DecodeTest, BoxesCentresAndPublicationOfOneFrame) {
  struct Case {
    std::vector<float> corners;
    std::vector<int> box;
    Point_t centre;
  };
  const Case cases[] = {
      {{0.25f, 0.5f, 0.75f, 1.0f}, {480, 540, 1440, 1080}, {960, 810}},
      {{0.1f, 0.3f, 0.7f, 0.9f}, {192, 324, 1344, 972}, {768, 648}},
      {{-0.5f, 0.2f, 0.5f, 0.4f}, {0, 216, 960, 432}, {480, 324}},  // centre of limited values
      {{0.12345f, 0.6789f, 0.5f, 0.9f}, {237, 733, 960, 972}, {598, 852}},
      {{0.75f, 0.9f, 0.25f, 0.1f}, {1440, 972, 480, 108}, {960, 540}},  // corners not reordered
      {{kNaN, kInf, -kInf, 1.2f}, {0, 1080, 0, 1080}, {0, 1080}},
  };
  for (const Case& c : cases) {
    fake::reset();
    tracker_reset_for_tests();
    line_left = 300;
    line_right = 900;
    const auto& k = c.corners;
    testsupport::StdoutCapture log;
    decode_detections({record(k[0], k[1], k[2], k[3])});
    const std::string expected_line = "::LOG_DBG:: [main][";
    const std::string text = log.text();
    EXPECT_EQ(text.rfind(expected_line, 0), 0u) << text;
    char dec[64];
    std::snprintf(dec, sizeof dec, "]: dec[0]: (%d,%d), (%d,%d)\r\n", c.box[0], c.box[1], c.box[2],
                  c.box[3]);
    EXPECT_NE(text.find(dec), std::string::npos) << text;
    ASSERT_EQ(fake::published.size(), 1u);
    EXPECT_EQ(fake::published[0], c.box);
    ASSERT_EQ(points_last.size(), 1u);
    EXPECT_EQ(points_last[0].x, c.centre.x);
    EXPECT_EQ(points_last[0].y, c.centre.y);
  }
}

TEST_F(DecodeTest, ThreeRecordsInOrderThenOnePublication) {
  testsupport::StdoutCapture log;
  decode_detections({record(0.1f, 0.1f, 0.1f, 0.1f), record(0.2f, 0.2f, 0.2f, 0.2f),
                     record(0.3f, 0.3f, 0.3f, 0.3f)});
  const std::string text = log.text();
  const auto first = text.find("dec[0]: (192,108), (192,108)");
  const auto second = text.find("dec[1]: (384,216), (384,216)");
  const auto third = text.find("dec[2]: (576,324), (576,324)");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  ASSERT_EQ(fake::published.size(), 1u);
  EXPECT_EQ(fake::published[0],
            (std::vector<int>{192, 108, 192, 108, 384, 216, 384, 216, 576, 324, 576, 324}));
  // track saw them in record order: the last two are the history.
  EXPECT_EQ(points_last.at(0).x, 576);
  EXPECT_EQ(points_lastlast.at(0).x, 384);
}

// A record shorter than seven elements must not be read past its end: no box, no line, no track.
TEST_F(DecodeTest, ShortRecordsAreSkipped) {
  testsupport::StdoutCapture log;
  decode_detections({{0, 0, 0, 0.5f, 0.5f, 0.5f}, record(0.25f, 0.5f, 0.75f, 1.0f), {}});
  const std::string text = log.text();
  EXPECT_EQ(text.find("dec[0]"), std::string::npos) << text;
  EXPECT_NE(text.find("dec[1]: (480,540), (1440,1080)"), std::string::npos) << text;
  ASSERT_EQ(fake::published.size(), 1u);
  EXPECT_EQ(fake::published[0], (std::vector<int>{480, 540, 1440, 1080}));
  EXPECT_EQ(points_last.at(0).x, 960);
  EXPECT_TRUE(points_lastlast.empty());

  // Only short records: nothing to publish, and a box list is never published empty.
  fake::reset();
  decode_detections({{1, 2, 3}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}});
  EXPECT_TRUE(fake::published.empty());
  EXPECT_EQ(points_last.at(0).x, 960);
}

}  // namespace
