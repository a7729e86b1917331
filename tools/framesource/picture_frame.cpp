#include "picture_frame.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "frame_format.h"

namespace framesource {

namespace {

// The three planes of an I420 picture of w x h (even) starting at data.
struct Planes {
  cv::Mat y, u, v;
  Planes(int w, int h, uint8_t* data)
      : y(h, w, CV_8UC1, data),
        u(h / 2, w / 2, CV_8UC1, data + size_t(w) * size_t(h)),
        v(h / 2, w / 2, CV_8UC1, data + size_t(w) * size_t(h) * 5 / 4) {}
};

}  // namespace

void picture_to_i420(const cv::Mat& picture, uint8_t* frame) {
  cv::Mat bgr = picture;
  if (picture.channels() == 1) cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
  if (picture.channels() == 4) cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
  const int w = protocol::kFrameWidth, h = protocol::kFrameHeight;
  cv::Mat i420(protocol::kFrameRows, w, CV_8UC1, frame);
  if (bgr.cols == w && bgr.rows == h) {
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  } else if (bgr.cols % 2 == 0 && bgr.rows % 2 == 0) {
    cv::Mat small;
    cv::cvtColor(bgr, small, cv::COLOR_BGR2YUV_I420);
    const Planes from(bgr.cols, bgr.rows, small.data), to(w, h, frame);
    // Each into its place in frame: the sizes match, so resize does not reallocate.
    cv::Mat y = to.y, u = to.u, v = to.v;
    cv::resize(from.y, y, y.size(), 0, 0, cv::INTER_AREA);
    cv::resize(from.u, u, u.size(), 0, 0, cv::INTER_AREA);
    cv::resize(from.v, v, v.size(), 0, 0, cv::INTER_AREA);
  } else {  // I420 needs even sizes: scale first
    cv::resize(bgr, bgr, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  }
  // cvtColor writes into our buffer when the size matches; make sure it did not reallocate.
  if (i420.data != frame) std::memcpy(frame, i420.data, protocol::kFrameBytes);
}

}  // namespace framesource
