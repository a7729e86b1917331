// The nn detector's speed line. Every 100 frames the emulated detector says how fast it ran,
// through the emulation's log (one line "board: TEXT" on tripline's standard error):
//   board: nn detector: 700 frames, 62.5 fps (xnnpack)
// frames since the detector started, frames per second of the detector's own time over the last
// 100 frames (one decimal), and the backend's name (letters, digits, '+', '-', '_').
// Written by board/snpe/nn_detector.cpp; tripline-demo's summary reads the last one.
#pragma once

#include <optional>
#include <string>

namespace protocol {

struct DetectorSpeed {
  int frames = 0;
  double fps = 0;
  std::string backend;
};

// The TEXT part: "nn detector: 700 frames, 62.5 fps (xnnpack)".
std::string detector_speed_text(const DetectorSpeed& speed);
// A whole line of the log, "board: " included (a trailing '\r' or '\n' is allowed); none for any
// other line.
std::optional<DetectorSpeed> parse_detector_speed_line(const std::string& line);

}  // namespace protocol
