// Placeholder until the replay detector lands.
#include "detector.h"
#include "settings.h"

namespace board {
std::unique_ptr<Detector> make_replay_detector(const std::string& path) {
  board_log("the replay detector is not built yet (%s); no detections", path.c_str());
  return nullptr;
}
}  // namespace board
