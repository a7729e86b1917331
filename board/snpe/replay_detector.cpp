// Replays detection records from a script (format: replay_file.h), one frame per call.
// TRIPLINE_REPLAY_LOOP=1 starts again at the first frame after the last; otherwise every call
// after the last frame returns no records.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "detector.h"
#include "replay_file.h"
#include "settings.h"

namespace board {
namespace {

class ReplayDetector : public Detector {
 public:
  ReplayDetector(std::vector<protocol::DetectionList> frames, bool loop)
      : frames_(std::move(frames)), loop_(loop) {}

  protocol::DetectionList detect(const cv::Mat&) override {
    const auto index = replay_index(calls_++, frames_.size(), loop_);
    if (!index) return {};
    return frames_[*index];
  }

 private:
  std::vector<protocol::DetectionList> frames_;
  bool loop_;
  std::size_t calls_ = 0;
};

}  // namespace

std::unique_ptr<Detector> make_replay_detector(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    board_log("%scannot open replay file %s: %s; no detections", protocol::kDetectorLoadFailed,
              path.c_str(), std::strerror(errno));
    return nullptr;
  }
  ReplayScript script = load_replay(in);
  if (!script.error.empty()) {
    board_log("%sreplay file %s, %s; no detections", protocol::kDetectorLoadFailed, path.c_str(),
              script.error.c_str());
    return nullptr;
  }
  const bool loop = env_long("TRIPLINE_REPLAY_LOOP", 0, 0, 1) == 1;
  board_log("replaying %zu frames from %s%s", script.frames.size(), path.c_str(),
            loop ? ", looping" : "");
  return std::make_unique<ReplayDetector>(std::move(script.frames), loop);
}

}  // namespace board
