// A picture as a frame: converting at the picture's size and scaling the planes after must read
// as scaling in BGR and converting at 1080p did, for every size and kind of picture.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "frame_format.h"
#include "picture_frame.h"

namespace {

// Shapes and colour steps, so both the flat parts and the edges are compared.
cv::Mat picture(int w, int h) {
  cv::Mat bgr(h, w, CV_8UC3, cv::Scalar(40, 90, 160));
  cv::rectangle(bgr, {w / 5, h / 4}, {w / 2, h * 3 / 4}, cv::Scalar(10, 200, 30), cv::FILLED);
  cv::circle(bgr, {w * 2 / 3, h / 2}, h / 5, cv::Scalar(230, 20, 120), cv::FILLED);
  for (int x = 0; x < w; ++x) bgr.at<cv::Vec3b>(h - 1, x) = cv::Vec3b(uint8_t(x), 0, 255);
  return bgr;
}

// The frame as scaling the BGR picture to 1080p and converting it there makes it.
std::vector<uint8_t> converted_at_1080p(const cv::Mat& bgr) {
  cv::Mat big, i420;
  cv::resize(bgr, big, cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), 0, 0,
             cv::INTER_AREA);
  cv::cvtColor(big, i420, cv::COLOR_BGR2YUV_I420);
  return {i420.data, i420.data + protocol::kFrameBytes};
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  cv::Mat d;
  cv::absdiff(cv::Mat(a), cv::Mat(b), d);
  return cv::mean(d)[0];
}

TEST(PictureFrame, ReadsAsConvertingAt1080pWhateverTheSize) {
  struct Case {
    int w, h;
    double within;  // mean grey levels
  } cases[] = {
      {1920, 1080, 0.0},  // already the frame's size: converted only
      {768, 576, 0.5},    // the sample video
      {640, 480, 0.5},    //
      {3840, 2160, 0.5},  // a bigger camera, scaled down
      {767, 575, 0.0},    // odd: scaled first, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const cv::Mat bgr = picture(c.w, c.h);
    std::vector<uint8_t> frame(protocol::kFrameBytes, 0xEE);
    framesource::picture_to_i420(bgr, frame.data());
    EXPECT_LE(mean_difference(frame, converted_at_1080p(bgr)), c.within);
  }
}

TEST(PictureFrame, GreyAndBgraPicturesAreConvertedToo) {
  const cv::Mat bgr = picture(768, 576);
  cv::Mat grey, bgra, grey_bgr;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
  std::vector<uint8_t> frame(protocol::kFrameBytes);
  framesource::picture_to_i420(bgra, frame.data());
  EXPECT_LE(mean_difference(frame, converted_at_1080p(bgr)), 0.5);
  framesource::picture_to_i420(grey, frame.data());
  EXPECT_LE(mean_difference(frame, converted_at_1080p(grey_bgr)), 0.5);
}

}  // namespace
