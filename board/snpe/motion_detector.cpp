// The default detector: moving objects on the luma plane (motion_model.h). Settings:
//   TRIPLINE_MOTION_THRESHOLD      luma difference that counts as motion, 1..255, default 25
//   TRIPLINE_MOTION_MIN_AREA       smallest object in pixels, 1..2073600, default 400
//   TRIPLINE_MOTION_LEARNING_RATE  background weight of each frame, 0.0001..1, default 0.02
#include "detector.h"
#include "frame_format.h"
#include "motion_model.h"
#include "settings.h"

namespace board {
namespace {

class MotionDetector : public Detector {
 public:
  explicit MotionDetector(MotionSettings settings) : model_(settings) {}

  protocol::DetectionList detect(const cv::Mat& frame) override {
    if (frame.rows != protocol::kFrameRows || frame.cols != protocol::kFrameWidth ||
        frame.type() != CV_8UC1) {
      if (!told_bad_frame_)
        board_log(
            "the motion detector needs a %d x %d CV_8UC1 frame, got %d x %d type %d; no "
            "detections",
            protocol::kFrameRows, protocol::kFrameWidth, frame.rows, frame.cols, frame.type());
      told_bad_frame_ = true;
      return {};
    }
    protocol::DetectionList records;
    for (const MotionBox& box : model_.update(frame.rowRange(0, protocol::kFrameHeight))) {
      // Half a pixel in: a decoder that multiplies back in single precision and drops the
      // fraction lands on the same pixel.
      const auto fx = [](int x) {
        return std::min(1.0f, (float(x) + 0.5f) / protocol::kFrameWidth);
      };
      const auto fy = [](int y) {
        return std::min(1.0f, (float(y) + 0.5f) / protocol::kFrameHeight);
      };
      records.push_back(
          protocol::make_record(0.0f, box.score, fx(box.x1), fy(box.y1), fx(box.x2), fy(box.y2)));
    }
    return records;
  }

 private:
  MotionModel model_;
  bool told_bad_frame_ = false;
};

}  // namespace

std::unique_ptr<Detector> make_motion_detector() {
  // One core is enough (a few ms a frame); OpenCV's worker pool would only take cores from the
  // rest of the board.
  cv::setNumThreads(1);
  MotionSettings settings;
  settings.threshold = int(env_long("TRIPLINE_MOTION_THRESHOLD", settings.threshold, 1, 255));
  settings.min_area = int(env_long("TRIPLINE_MOTION_MIN_AREA", settings.min_area, 1,
                                   long(protocol::kFrameWidth) * protocol::kFrameHeight));
  settings.learning_rate =
      env_double("TRIPLINE_MOTION_LEARNING_RATE", settings.learning_rate, 0.0001, 1.0);
  return std::make_unique<MotionDetector>(settings);
}

}  // namespace board
