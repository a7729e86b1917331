/*
 * Provides the frame sources behind the FrameInput interface: drawn scenes, numbered test
 * patterns, and anything OpenCV can capture from. The drawn ones compute a picture from a running
 * index and never end. Files, image sequences and cameras share one class, which reads a picture,
 * converts it to I420 in the caller's buffer and can start over. The factory functions open the
 * capture before handing the input out, so a failure to open shows up there and not at the first
 * frame.
 */
#include "frame_inputs.h"

#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "frame_format.h"
#include "picture_frame.h"
#include "test_pattern.h"

namespace source {

namespace {

class SceneInput : public FrameInput {
 public:
  explicit SceneInput(framesource::Scene scene) : scene_(std::move(scene)) {}
  bool next(uint8_t* frame) override {
    framesource::render_i420(scene_, index_++, frame);
    return true;
  }

 private:
  framesource::Scene scene_;
  int64_t index_ = 0;
};

class PatternInput : public FrameInput {
 public:
  bool next(uint8_t* frame) override {
    framesource::stamp_pattern(index_++, frame);
    return true;
  }

 private:
  uint64_t index_ = 0;
};

class CaptureInput : public FrameInput {
 public:
  CaptureInput(std::string what, bool loop) : what_(std::move(what)), loop_(loop) {}
  // Public so that the factories can open it with the backend that suits the source; next()
  // expects it to be open already.
  cv::VideoCapture capture;
  bool next(uint8_t* frame) override {
    cv::Mat picture;
    if (!capture.read(picture) || picture.empty()) {
      // Looping needs at least one delivered picture. Without that test, a source that opens but
      // never decodes would be rewound for nothing.
      if (!loop_ || delivered_ == 0) return false;
      capture.set(cv::CAP_PROP_POS_FRAMES, 0);
      // Image sequences do not always seek; open them again.
      if (!capture.read(picture) || picture.empty()) {
        capture.release();
        // Same order as in video_input: FFmpeg for a plain path, then the image reader if nothing
        // is open. A name with '%' goes straight to the image reader.
        if (what_.find('%') == std::string::npos) capture.open(what_, cv::CAP_FFMPEG);
        if (!capture.isOpened()) capture.open(what_, cv::CAP_IMAGES);
        if (!capture.read(picture) || picture.empty()) return false;
      }
    }
    framesource::picture_to_i420(picture, frame);
    ++delivered_;
    return true;
  }

 private:
  std::string what_;
  bool loop_;
  uint64_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<FrameInput> scene_input(framesource::Scene scene) {
  return std::make_unique<SceneInput>(std::move(scene));
}

std::unique_ptr<FrameInput> pattern_input() { return std::make_unique<PatternInput>(); }

std::unique_ptr<FrameInput> video_input(const std::string& path, bool loop) {
  auto input = std::make_unique<CaptureInput>(path, loop);
  // Files through FFmpeg, patterns and still pictures as an image sequence; never the
  // auto-selected backends, which print pages of warnings for a file they cannot read.
  const bool sequence = path.find('%') != std::string::npos;
  if (!sequence) input->capture.open(path, cv::CAP_FFMPEG);
  if (!input->capture.isOpened()) input->capture.open(path, cv::CAP_IMAGES);
  if (!input->capture.isOpened())
    throw std::runtime_error("cannot open video " + path +
                             " (missing, or not a format OpenCV reads)");
  return input;
}

std::unique_ptr<FrameInput> camera_input(const std::string& device) {
  // The loop flag is false because a live device has no start to return to, so a failed read ends
  // the input.
  auto input = std::make_unique<CaptureInput>(device, false);
  if (!input->capture.open(device, cv::CAP_V4L2) || !input->capture.isOpened())
    throw std::runtime_error("cannot open camera " + device + " through V4L2");
  // The size is set after opening, since a capture property needs an open device to act on.
  input->capture.set(cv::CAP_PROP_FRAME_WIDTH, protocol::kFrameWidth);
  input->capture.set(cv::CAP_PROP_FRAME_HEIGHT, protocol::kFrameHeight);
  return input;
}

}  // namespace source
