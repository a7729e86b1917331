// The neural-network detector: a CenterNet (MobileNetV3, 80 COCO classes) converted to ONNX by
// scripts/prepare-model.sh, run on the CPU by XNNPACK (with oneDNN) or OpenCV dnn.
//   TRIPLINE_NN_MODEL      model file (default: the model that prepare-model.sh caches)
//   TRIPLINE_NN_SIZE       network input, N (square) or WxH, multiples of 32 (default 352x192)
//   TRIPLINE_NN_THRESHOLD  least score of a detection (default 0.3)
//   TRIPLINE_NN_CLASSES    COCO class ids or names, comma-separated (default person)
//   TRIPLINE_NN_THREADS    threads of the network (default 2; 0: the cores it may run on)
//   TRIPLINE_NN_BACKEND    xnnpack (default, the fastest: XNNPACK, with the convolutions
//                          through oneDNN where it has kernels for the processor),
//                          xnnpack-only, or opencv
//   TRIPLINE_NN_READ_AHEAD 1 (default): pre-process the frame that the exchange reads ahead
//                          while the network runs on the one before (nn_pipeline.h); 0: not
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "detector.h"
#include "detector_speed.h"
#include "frame_format.h"
#include "nn_backend.h"
#include "nn_decode.h"
#include "nn_pipeline.h"
#include "nn_preprocess.h"
#include "settings.h"

namespace board {

namespace {

// The detector's speed goes to the log this often, for the main job's summary.
constexpr int kRateFrames = 100;

// The cores this process may run on (taskset, cgroups' cpusets), which all of the machine's
// cores are not: more threads than cores stall every layer on the slowest thread.
int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

std::string default_model_path() { return cache_dir() + "/model/centernet.onnx"; }

std::string join_class_names(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + coco_class_names()[id];
  return text;
}

class NnDetector : public Detector {
 public:
  NnDetector(std::unique_ptr<NnBackend> backend, cv::Size size, CenterNetParams params)
      : backend_(std::move(backend)),
        size_(size),
        params_(std::move(params)),
        preprocess_(cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), size) {
    if (env_long("TRIPLINE_NN_READ_AHEAD", 1, 0, 1))
      pipeline_ = std::make_unique<NnPipeline>(
          cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), size, backend_->layout());
  }

  protocol::DetectionList detect(const cv::Mat& frame) override {
    if (frame.rows != protocol::kFrameRows || frame.cols != protocol::kFrameWidth ||
        frame.type() != CV_8UC1 || !frame.isContinuous()) {
      if (!logged_) {
        board_log(
            "nn detector: a frame of %dx%d, type %d, is not a 1920x1080 I420 picture; no "
            "detections",
            frame.cols, frame.rows, frame.type());
      }
      logged_ = true;
      return {};
    }
    const auto start = std::chrono::steady_clock::now();
    if (pipeline_ && pipeline_->take(frame.ptr(), backend_->input())) {
      if (pipeline_->taken() == 1)
        board_log("nn detector: pre-processing each frame read ahead while the network runs");
    } else {
      preprocess_.run(frame.ptr(), backend_->layout(), backend_->input());
    }
    cv::Mat heatmap, wh;
    std::string error;
    if (!backend_->run(&heatmap, &wh, &error)) {
      if (!logged_)
        board_log("nn detector: running the model failed (%s); no detections", error.c_str());
      logged_ = true;
      return {};
    }
    protocol::DetectionList records;
    for (const NnDetection& d : decode_centernet(heatmap, wh, size_.width, size_.height, params_)) {
      records.push_back(protocol::make_record(float(d.class_id), d.score, d.x1, d.y1, d.x2, d.y2));
    }
    busy_ += std::chrono::steady_clock::now() - start;
    if (++frames_ % kRateFrames == 0) {
      const double fps = kRateFrames / std::chrono::duration<double>(busy_).count();
      board_log("%s", protocol::detector_speed_text({frames_, fps, backend_->name()}).c_str());
      busy_ = {};
    }
    return records;
  }

 private:
  std::unique_ptr<NnBackend> backend_;
  cv::Size size_;
  CenterNetParams params_;
  NnPreprocess preprocess_;
  std::unique_ptr<NnPipeline> pipeline_;  // after the backend, whose input it fills
  bool logged_ = false;                   // one line for a run of failures, not one per frame
  int frames_ = 0;
  std::chrono::steady_clock::duration busy_{};  // time inside detect() since the last rate line
};

// The backend the setting asks for, or OpenCV dnn when XNNPACK cannot run the model. One run
// now, so that a model that loads but cannot run is found at start-up.
std::unique_ptr<NnBackend> make_backend(const std::string& model, cv::Size size, int threads,
                                        const std::vector<int>& classes) {
  std::string kind = env_or("TRIPLINE_NN_BACKEND", "xnnpack");
  if (kind != "xnnpack" && kind != "xnnpack-only" && kind != "opencv") {
    board_log("TRIPLINE_NN_BACKEND=%s is not xnnpack, xnnpack-only or opencv; using xnnpack",
              kind.c_str());
    kind = "xnnpack";
  }
  std::string error;
  const auto works = [&](std::unique_ptr<NnBackend>& backend) {
    if (!backend) return false;
    std::fill(backend->input(), backend->input() + size_t(size.area()) * 3, 0.0f);
    cv::Mat heatmap, wh;
    if (!backend->run(&heatmap, &wh, &error)) return false;
    if (heatmap.dims != 4 || wh.dims != 4 || wh.size[1] != 4 || heatmap.size[2] != wh.size[2] ||
        heatmap.size[3] != wh.size[3]) {
      error = "the model does not give a heatmap and box sizes";
      return false;
    }
    return true;
  };
  if (kind != "opencv") {
    auto backend = make_xnnpack_backend(model, size, threads, &error, classes, kind == "xnnpack");
    if (works(backend)) return backend;
    board_log("nn detector: the xnnpack backend cannot run %s (%s); using opencv", model.c_str(),
              error.c_str());
  }
  auto backend = make_opencv_backend(model, size, threads, &error);
  if (works(backend)) return backend;
  board_log(
      "%snn detector: cannot use the model %s (%s); run scripts/prepare-model.sh or set "
      "TRIPLINE_NN_MODEL; no detections",
      protocol::kDetectorLoadFailed, model.c_str(), error.c_str());
  return nullptr;
}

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
  const long threads_setting = env_long("TRIPLINE_NN_THREADS", 2, 0, 256);
  const int threads = threads_setting == 0 ? usable_cores() : int(threads_setting);

  auto backend = make_backend(model, size, threads, params.classes);
  if (!backend) return nullptr;
  board_log("nn detector: model %s, backend %s, input %dx%d, threshold %g, classes %s, threads %d",
            model.c_str(), backend->name(), size.width, size.height, params.threshold,
            join_class_names(params.classes).c_str(), threads);
  return std::make_unique<NnDetector>(std::move(backend), size, std::move(params));
}

}  // namespace board
