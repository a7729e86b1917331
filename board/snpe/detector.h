// The detectors of the emulated board, behind one interface; snpe_init picks one by
// TRIPLINE_DETECTOR.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detection_record.h"

namespace board {

class Detector {
 public:
  virtual ~Detector() = default;
  // frame: 1620 x 1920 CV_8UC1, an I420 picture, valid during the call only. One record per
  // object, [class id, score, 0, x1, y1, x2, y2], corners as fractions of 1920 and 1080.
  // Never throws: a detector that cannot work logs once and returns no records.
  virtual protocol::DetectionList detect(const cv::Mat& frame) = 0;
};

// Each returns nullptr, after one log line saying why, when it cannot be built.
std::unique_ptr<Detector> make_motion_detector();
std::unique_ptr<Detector> make_replay_detector(const std::string& path);
std::unique_ptr<Detector> make_nn_detector();

}  // namespace board
