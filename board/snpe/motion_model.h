// The motion detector's model, apart from the Detector interface so tests and the benchmark can
// drive it with their own settings.
//
// It works on the luma plane scaled down by kMotionScale. A running-average background is learned
// only where there is no foreground, so an object never smears into it; foreground blobs become
// boxes, whose edges are then found again at full resolution against the background. A blob in
// which nothing has changed for still_frames frames (an object that stopped, or the ghost of one
// that was there when the model started) is taken into the background.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace board {

constexpr int kMotionScale = 4;

struct MotionSettings {
  int threshold = 25;           // luma difference from the background that counts as foreground
  int min_area = 400;           // full-resolution pixels of foreground a box needs
  double learning_rate = 0.02;  // weight of each new frame in the background
  int still_frames = 25;        // frames without change after which a blob joins the background
};

struct MotionBox {
  int x1, y1, x2, y2;  // full-resolution pixels, x2 and y2 exclusive
  float score;         // share of the box that is foreground, 0..1
};

class MotionModel {
 public:
  explicit MotionModel(MotionSettings settings);
  // luma: 1080 x 1920 CV_8UC1. Boxes ordered by x1, then y1.
  std::vector<MotionBox> update(const cv::Mat& luma);

 private:
  cv::Rect refine(const cv::Mat& luma, cv::Rect coarse) const;

  MotionSettings settings_;
  cv::Mat small_, previous_, background_, background8_, difference_, foreground_, changed_;
  cv::Mat last_change_;  // CV_32S: frame number of the latest change at each small pixel
  cv::Mat labels_, stats_, centroids_;
  int frame_ = 0;
};

}  // namespace board
