// Decoding of the CenterNet outputs on small hand-made heatmaps, where every box can be worked out
// by hand: 8x8 maps of a 32x32 input, so one map cell is 4 input pixels.
#include <gtest/gtest.h>

#include "nn_decode.h"

namespace {

using board::CenterNetParams;
using board::NnDetection;

struct Maps {
  cv::Mat heat, wh;
  Maps(int classes, int rows = 8, int cols = 8)
      : heat(std::vector<int>{1, classes, rows, cols}, CV_32F, cv::Scalar(0.01)),
        wh(std::vector<int>{1, 4, rows, cols}, CV_32F, cv::Scalar(0)) {}
  // A peak of class c at cell (x, y) whose box reaches l, t, r, b input pixels from its centre.
  void peak(int c, int x, int y, float score, float l, float t, float r, float b) {
    heat.ptr<float>(0, c)[y * heat.size[3] + x] = score;
    const float sides[] = {l, t, r, b};
    for (int i = 0; i < 4; ++i) wh.ptr<float>(0, i)[y * wh.size[3] + x] = sides[i];
  }
  void set(int c, int x, int y, float score) {
    heat.ptr<float>(0, c)[y * heat.size[3] + x] = score;
  }
};

CenterNetParams params(float threshold, std::vector<int> classes = {}, int max_peaks = 100) {
  CenterNetParams p;
  p.threshold = threshold;
  p.classes = std::move(classes);
  p.max_peaks = max_peaks;
  return p;
}

void expect_box(const NnDetection& d, float x1, float y1, float x2, float y2) {
  EXPECT_FLOAT_EQ(d.x1, x1);
  EXPECT_FLOAT_EQ(d.y1, y1);
  EXPECT_FLOAT_EQ(d.x2, x2);
  EXPECT_FLOAT_EQ(d.y2, y2);
}

// Wrong stride, swapped sides or axes would move the box: cell (3, 2) is input pixel (12, 8).
TEST(CenterNetDecode, BoxIsThePeakPlusItsFourSidesInFractionsOfTheInput) {
  Maps m(2);
  m.peak(1, 3, 2, 0.9f, 4, 8, 12, 16);
  const auto found = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].class_id, 1);
  EXPECT_FLOAT_EQ(found[0].score, 0.9f);
  expect_box(found[0], 8 / 32.f, 0 / 32.f, 24 / 32.f, 24 / 32.f);
}

// A non-square input has different strides across and down.
TEST(CenterNetDecode, NonSquareInputScalesEachAxisByItsOwnStride) {
  Maps m(1, 4, 8);  // 8 wide, 4 high: a 64 x 16 input, strides 8 and 4
  m.peak(0, 2, 1, 0.9f, 8, 4, 8, 4);
  const auto found = board::decode_centernet(m.heat, m.wh, 64, 16, params(0.5f));
  ASSERT_EQ(found.size(), 1u);
  expect_box(found[0], 8 / 64.f, 0.f, 24 / 64.f, 8 / 16.f);
}

// A neighbour of a stronger cell, a cell below the threshold and a class that is not kept give no
// box; a cell exactly at the threshold does.
TEST(CenterNetDecode, OnlyLocalMaximaAtOrAboveTheThresholdOfKeptClasses) {
  Maps m(3);
  m.peak(0, 1, 1, 0.9f, 2, 2, 2, 2);
  m.set(0, 2, 1, 0.8f);                // beside the 0.9 peak
  m.peak(0, 6, 6, 0.5f, 2, 2, 2, 2);   // exactly at the threshold
  m.peak(0, 6, 1, 0.49f, 2, 2, 2, 2);  // below it
  m.peak(2, 1, 6, 0.95f, 2, 2, 2, 2);  // class 2, not kept
  const auto found = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f, {0}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FLOAT_EQ(found[0].score, 0.9f);
  EXPECT_FLOAT_EQ(found[1].score, 0.5f);
  const auto all = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f));
  EXPECT_EQ(all.size(), 3u);
}

// Suppression is across classes: a dog box over a person box of IoU above 0.4 is dropped, one of
// IoU below 0.4 stays; the result is best first.
TEST(CenterNetDecode, SuppressionIsClassAgnosticAtIou04) {
  Maps m(2);
  m.peak(0, 2, 2, 0.9f, 8, 8, 8, 8);   // box 0..16 x 0..16
  m.peak(1, 4, 2, 0.8f, 8, 8, 8, 8);   // box 8..24 x 0..16: IoU 1/3, stays
  m.peak(1, 2, 4, 0.7f, 8, 6, 8, 6);   // box 0..16 x 10..22: IoU 96/352 with the first, stays
  m.peak(0, 6, 6, 0.85f, 7, 7, 7, 7);  // overlaps the first two little
  const auto found = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f));
  std::vector<float> scores;
  for (const auto& d : found) scores.push_back(d.score);
  EXPECT_EQ(scores, (std::vector<float>{0.9f, 0.85f, 0.8f, 0.7f}));
  m.peak(1, 2, 3, 0.7f, 8, 8, 8, 4);  // box 0..16 x 4..16: IoU 0.75 with the first, dropped
  m.set(1, 2, 4, 0.01f);
  const auto again = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f));
  scores.clear();
  for (const auto& d : again) scores.push_back(d.score);
  EXPECT_EQ(scores, (std::vector<float>{0.9f, 0.85f, 0.8f}));
}

TEST(CenterNetDecode, KeepsOnlyTheBestPeaksAndClampsBoxesToThePicture) {
  Maps m(1);
  m.peak(0, 0, 0, 0.6f, 100, 100, 2, 2);  // reaches far outside the top left
  m.peak(0, 4, 4, 0.9f, 2, 2, 100, 100);  // and the bottom right
  m.peak(0, 7, 0, 0.7f, 1, 1, 1, 1);
  const auto found = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f, {}, 2));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FLOAT_EQ(found[0].score, 0.9f);
  expect_box(found[0], 14 / 32.f, 14 / 32.f, 1.f, 1.f);
  EXPECT_FLOAT_EQ(found[1].score, 0.7f);
  const auto three = board::decode_centernet(m.heat, m.wh, 32, 32, params(0.5f));
  ASSERT_EQ(three.size(), 3u);
  expect_box(three[2], 0.f, 0.f, 2 / 32.f, 2 / 32.f);
}

TEST(CenterNetDecode, MismatchedBlobsGiveNothing) {
  Maps m(2), other(2, 4, 4);
  m.peak(0, 3, 3, 0.9f, 1, 1, 1, 1);
  EXPECT_TRUE(board::decode_centernet(m.heat, other.wh, 32, 32, params(0.5f)).empty());
  EXPECT_TRUE(board::decode_centernet(cv::Mat(8, 8, CV_32F), m.wh, 32, 32, params(0.5f)).empty());
}

TEST(ClassList, NamesAndIdsOrAClearError) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> ids;
    const char* error_part;
  };
  const Case cases[] = {
      {"person", true, {0}, ""},
      {"0", true, {0}, ""},
      {"person, car ,16", true, {0, 2, 16}, ""},
      {"traffic light,person,0", true, {9, 0}, ""},  // duplicates once
      {"toothbrush,79", true, {79}, ""},
      {"80", false, {}, "'80'"},
      {"-1", false, {}, "'-1'"},
      {"persons", false, {}, "'persons'"},
      {"2x", false, {}, "'2x'"},
      {"", false, {}, "no class"},
      {" , ", false, {}, "no class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> ids = {42};
    std::string error;
    EXPECT_EQ(board::parse_class_list(c.text, ids, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(ids, c.ids);
    } else {
      EXPECT_EQ(ids, std::vector<int>{42}) << "a bad list leaves the ids alone";
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  EXPECT_EQ(board::coco_class_names().size(), 80u);
}

}  // namespace

// A typo in the input size must fall back to the default, never reach the network.
TEST(InputSize, SquareOrWidthByHeightInMultiplesOf32) {
  const struct {
    const char* text;
    bool ok;
    int width, height;
  } cases[] = {
      {"320", true, 320, 320},  {"352x192", true, 352, 192}, {"32x2048", true, 32, 2048},
      {"300", false, 0, 0},     {"320x200", false, 0, 0},    {"0", false, 0, 0},
      {"4096", false, 0, 0},    {"-320", false, 0, 0},       {"320x", false, 0, 0},
      {"320X192", false, 0, 0}, {"320x192x3", false, 0, 0},  {" 320", false, 0, 0},
      {"", false, 0, 0},        {"320 ", false, 0, 0},
  };
  for (const auto& c : cases) {
    cv::Size size(1, 1);
    EXPECT_EQ(board::parse_input_size(c.text, &size), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(size, cv::Size(c.width, c.height)) << c.text;
    else
      EXPECT_EQ(size, cv::Size(1, 1)) << c.text;
  }
}
