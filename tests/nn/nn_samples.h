// Where the nn tests find the prepared model and the sample pictures, and how a picture becomes
// a frame of the exchange. Both suites skip with a reason when the model is missing.
#pragma once

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "frame_format.h"
#include "settings.h"

namespace nntest {

inline std::string model_path() {
  const char* m = std::getenv("TRIPLINE_NN_MODEL");
  return m && *m ? m : board::cache_dir() + "/model/centernet.onnx";
}

inline std::string sample_path(const std::string& name) {
  const char* s = std::getenv("TRIPLINE_SAMPLES");
  return (s && *s ? std::string(s) : board::cache_dir() + "/samples") + "/" + name;
}

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A picture stretched over the whole 1920x1080 frame, as I420, the way the exchange carries it.
inline cv::Mat frame_of(const cv::Mat& bgr) {
  cv::Mat big, i420;
  cv::resize(bgr, big, cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), 0, 0,
             cv::INTER_LINEAR);
  cv::cvtColor(big, i420, cv::COLOR_BGR2YUV_I420);
  return i420;
}

}  // namespace nntest
