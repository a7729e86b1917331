#include "detector.h"
#include "settings.h"

namespace board {

std::unique_ptr<Detector> make_nn_detector() {
  board_log("the nn detector is not built yet; no detections");
  return nullptr;
}

}  // namespace board
