// Placeholder until the motion detector lands.
#include "detector.h"
#include "settings.h"

namespace board {
std::unique_ptr<Detector> make_motion_detector() {
  board_log("the motion detector is not built yet; no detections");
  return nullptr;
}
}  // namespace board
