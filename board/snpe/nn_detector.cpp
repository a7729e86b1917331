// The neural-network detector: a CenterNet (MobileNetV3, 80 COCO classes) converted to ONNX by
// scripts/prepare-model.sh, run by OpenCV dnn on the CPU.
//   TRIPLINE_NN_MODEL      model file (default: the model that prepare-model.sh caches)
//   TRIPLINE_NN_SIZE       network input in pixels, N (square) or WxH, multiples of 32 (default 352x192)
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

std::string default_model_path() { return cache_dir() + "/model/centernet.onnx"; }

std::string join_class_names(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + coco_class_names()[id];
  return text;
}

class NnDetector : public Detector {
 public:
  NnDetector(cv::dnn::Net net, cv::Size size, CenterNetParams params)
      : net_(std::move(net)), size_(size), params_(std::move(params)) {}

  protocol::DetectionList detect(const cv::Mat& frame) override {
    if (frame.rows != kFrameRows || frame.cols != kFrameWidth || frame.type() != CV_8UC1) {
      if (!logged_) {
        board_log("nn detector: a frame of %dx%d, type %d, is not a 1920x1080 I420 picture; no detections",
                  frame.cols, frame.rows, frame.type());
      }
      logged_ = true;
      return {};
    }
    try {
      net_.setInput(input_blob(frame));
      std::vector<cv::Mat> outputs;
      net_.forward(outputs, std::vector<cv::String>{kHeatmap, kBoxSizes});
      protocol::DetectionList records;
      for (const NnDetection& d : decode_centernet(outputs[0], outputs[1], size_.width, size_.height, params_)) {
        records.push_back(
            protocol::make_record(float(d.class_id), d.score, d.x1, d.y1, d.x2, d.y2));
      }
      return records;
    } catch (const cv::Exception& e) {
      if (!logged_) board_log("nn detector: running the model failed (%s); no detections", e.err.c_str());
      logged_ = true;
      return {};
    }
  }

  // Area-averages by whole factors (OpenCV's fast path), then a bilinear step to the exact size:
  // an area resize by a fractional factor costs about four times as much.
  void shrink_plane(const cv::Mat& src, cv::Mat& dst) {
    const int fx = largest_divisor_up_to(src.cols, src.cols / dst.cols);
    const int fy = largest_divisor_up_to(src.rows, src.rows / dst.rows);
    if (fx == 1 && fy == 1) {
      cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
      return;
    }
    cv::resize(src, area_, cv::Size(src.cols / fx, src.rows / fy), 0, 0, cv::INTER_AREA);
    cv::resize(area_, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  }

  static int largest_divisor_up_to(int n, int limit) {
    for (int f = limit; f > 1; --f)
      if (n % f == 0) return f;
    return 1;
  }

  // The picture as the network takes it: RGB, 0..255, NCHW. The three planes are
  // shrunk first (shrink_plane) and only the small picture is converted to RGB: converting the whole 1080p frame
  // cost more than a tenth of a pass. The small picture is I420 too, so the colour conversion
  // stays the one the frame is made for.
  cv::Mat input_blob(const cv::Mat& frame) {
    const int w = size_.width, h = size_.height;
    small_i420_.create(h * 3 / 2, w, CV_8UC1);
    uchar* chroma = const_cast<uchar*>(frame.ptr(kFrameHeight));
    const cv::Mat u(kFrameHeight / 2, kFrameWidth / 2, CV_8UC1, chroma);
    const cv::Mat v(kFrameHeight / 2, kFrameWidth / 2, CV_8UC1, chroma + kLumaBytes / 4);
    cv::Mat small_y = small_i420_.rowRange(0, h);
    uchar* small_chroma = small_i420_.ptr(h);
    cv::Mat small_u(h / 2, w / 2, CV_8UC1, small_chroma);
    cv::Mat small_v(h / 2, w / 2, CV_8UC1, small_chroma + w * h / 4);
    shrink_plane(frame.rowRange(0, kFrameHeight), small_y);
    shrink_plane(u, small_u);
    shrink_plane(v, small_v);
    cv::cvtColor(small_i420_, rgb_, cv::COLOR_YUV2RGB_I420);
    return cv::dnn::blobFromImage(rgb_, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
  }

 private:
  cv::dnn::Net net_;
  cv::Size size_;
  CenterNetParams params_;
  bool logged_ = false;  // one line for a run of failures, not one per frame
  cv::Mat small_i420_, rgb_, area_;  // reused from frame to frame
};

}  // namespace

std::unique_ptr<Detector> make_nn_detector() {
  const std::string model = env_or("TRIPLINE_NN_MODEL", default_model_path());
  // 352x192 keeps the picture's 16:9 shape: about 1.5 times as fast as 320x320 and, on people
  // walking, nearly as many detections.
  const std::string size_text = env_or("TRIPLINE_NN_SIZE", "352x192");
  cv::Size size(352, 192);
  if (!parse_input_size(size_text, &size))
    board_log("TRIPLINE_NN_SIZE=%s is not N or WxH in multiples of 32 up to 2048; using 352x192",
              size_text.c_str());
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
    net.setInput(cv::Mat(std::vector<int>{1, 3, size.height, size.width}, CV_32F, cv::Scalar(0)));
    std::vector<cv::Mat> outputs;
    net.forward(outputs, std::vector<cv::String>{kHeatmap, kBoxSizes});
    if (outputs.size() != 2 || outputs[0].dims != 4 || outputs[1].dims != 4 || outputs[1].size[1] != 4) {
      board_log("%snn detector: %s does not give a heatmap and box sizes; no detections",
                kDetectorLoadFailed, model.c_str());
      return nullptr;
    }
  } catch (const cv::Exception& e) {
    board_log("%snn detector: cannot use the model %s (%s); run scripts/prepare-model.sh or set "
              "TRIPLINE_NN_MODEL; no detections", kDetectorLoadFailed, model.c_str(), e.err.c_str());
    return nullptr;
  }
  board_log("nn detector: model %s, input %dx%d, threshold %g, classes %s, threads %ld", model.c_str(),
            size.width, size.height, params.threshold, join_class_names(params.classes).c_str(), threads);
  return std::make_unique<NnDetector>(std::move(net), size, std::move(params));
}

}  // namespace board
