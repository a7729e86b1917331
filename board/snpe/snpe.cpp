// libcorvan_snpe.so: the detector operations. TRIPLINE_DETECTOR chooses motion (default), replay
// (records scripted in TRIPLINE_REPLAY_FILE) or nn (the neural-network detector).
#include <memory>

#include "detector.h"
#include "platform.h"
#include "settings.h"

namespace {
std::unique_ptr<board::Detector> detector;
}

void snpe_init() {
  const std::string kind = board::env_or("TRIPLINE_DETECTOR", "motion");
  if (kind == "motion") {
    detector = board::make_motion_detector();
  } else if (kind == "replay") {
    detector = board::make_replay_detector(board::env_or("TRIPLINE_REPLAY_FILE", "replay.txt"));
  } else if (kind == "nn") {
    detector = board::make_nn_detector();
  } else {
    board::board_log("%sTRIPLINE_DETECTOR=%s is not motion, replay or nn; no detections",
                     protocol::kDetectorLoadFailed, kind.c_str());
  }
}

std::vector<std::vector<float>> snpe_run(cv::Mat frame) {
  if (!detector) return {};
  return detector->detect(frame);
}
