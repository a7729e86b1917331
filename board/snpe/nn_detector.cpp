// The neural-network detector: a CenterNet (MobileNetV3, 80 COCO classes) converted to ONNX by
// scripts/prepare-model.sh, run by OpenCV dnn on the CPU.
//   TRIPLINE_NN_MODEL      model file (default: the model that prepare-model.sh caches)
//   TRIPLINE_NN_SIZE       square network input in pixels, a multiple of 32 (default 320)
//   TRIPLINE_NN_THRESHOLD  least score of a detection (default 0.3)
//   TRIPLINE_NN_CLASSES    COCO class ids or names, comma-separated (default person)
//   TRIPLINE_NN_THREADS    OpenCV threads (default 2; 0: all cores)
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "detector.h"
#include "frame_format.h"
#include "nn_decode.h"
#include "settings.h"

namespace board {

namespace {

const char* const kHeatmap = "tower_0/keypoints";
const char* const kBoxSizes = "tower_0/wh";

std::string default_model_path() {
  std::string cache = env_or("TRIPLINE_CACHE", "");
  if (cache.empty()) {
    const std::string xdg = env_or("XDG_CACHE_HOME", "");
    cache = (xdg.empty() ? env_or("HOME", "/tmp") + "/.cache" : xdg) + "/tripline";
  }
  return cache + "/model/centernet.onnx";
}

std::string join_class_names(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + coco_class_names()[id];
  return text;
}

class NnDetector : public Detector {
 public:
  NnDetector(cv::dnn::Net net, int size, CenterNetParams params)
      : net_(std::move(net)), size_(size), params_(std::move(params)) {}

  Records detect(const cv::Mat& frame) override {
    if (frame.rows != kFrameRows || frame.cols != kFrameWidth || frame.type() != CV_8UC1) {
      if (!logged_) {
        board_log("nn detector: a frame of %dx%d, type %d, is not a 1920x1080 I420 picture; no detections",
                  frame.cols, frame.rows, frame.type());
      }
      logged_ = true;
      return {};
    }
    try {
      net_.setInput(input_blob(frame, size_));
      std::vector<cv::Mat> outputs;
      net_.forward(outputs, std::vector<cv::String>{kHeatmap, kBoxSizes});
      Records records;
      for (const NnDetection& d : decode_centernet(outputs[0], outputs[1], size_, size_, params_)) {
        records.push_back({float(d.class_id), d.score, 0.0f, d.x1, d.y1, d.x2, d.y2});
      }
      return records;
    } catch (const cv::Exception& e) {
      if (!logged_) board_log("nn detector: running the model failed (%s); no detections", e.err.c_str());
      logged_ = true;
      return {};
    }
  }

  // The picture as the network takes it: RGB, 0..255, size x size, NCHW.
  static cv::Mat input_blob(const cv::Mat& frame, int size) {
    cv::Mat rgb, small;
    cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_I420);
    cv::resize(rgb, small, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    return cv::dnn::blobFromImage(small, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
  }

 private:
  cv::dnn::Net net_;
  int size_;
  CenterNetParams params_;
  bool logged_ = false;  // one line for a run of failures, not one per frame
};

}  // namespace

std::unique_ptr<Detector> make_nn_detector() {
  const std::string model = env_or("TRIPLINE_NN_MODEL", default_model_path());
  long size = env_long("TRIPLINE_NN_SIZE", 320, 32, 2048);
  if (size % 32 != 0) {
    board_log("TRIPLINE_NN_SIZE=%ld is not a multiple of 32; using 320", size);
    size = 320;
  }
  CenterNetParams params;
  params.threshold = float(env_double("TRIPLINE_NN_THRESHOLD", 0.3, 0.01, 1.0));
  const std::string classes = env_or("TRIPLINE_NN_CLASSES", "person");
  std::string error;
  if (!parse_class_list(classes, params.classes, &error)) {
    board_log("TRIPLINE_NN_CLASSES=%s: %s; using person", classes.c_str(), error.c_str());
    params.classes = {0};
  }
  const long threads = env_long("TRIPLINE_NN_THREADS", 2, 0, 256);
  cv::setNumThreads(threads == 0 ? -1 : int(threads));

  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(model);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One run now, so that a model that loads but cannot run is found at start-up.
    net.setInput(cv::Mat(std::vector<int>{1, 3, int(size), int(size)}, CV_32F, cv::Scalar(0)));
    std::vector<cv::Mat> outputs;
    net.forward(outputs, std::vector<cv::String>{kHeatmap, kBoxSizes});
    if (outputs.size() != 2 || outputs[0].dims != 4 || outputs[1].dims != 4 || outputs[1].size[1] != 4) {
      board_log("nn detector: %s does not give a heatmap and box sizes; no detections", model.c_str());
      return nullptr;
    }
  } catch (const cv::Exception& e) {
    board_log("nn detector: cannot use the model %s (%s); run scripts/prepare-model.sh or set "
              "TRIPLINE_NN_MODEL; no detections", model.c_str(), e.err.c_str());
    return nullptr;
  }
  board_log("nn detector: model %s, input %ldx%ld, threshold %g, classes %s, threads %ld", model.c_str(),
            size, size, params.threshold, join_class_names(params.classes).c_str(), threads);
  return std::make_unique<NnDetector>(std::move(net), int(size), std::move(params));
}

}  // namespace board
