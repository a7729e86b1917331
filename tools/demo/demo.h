// The main job: starts the receiver, tripline and a frame source on the emulated board, places
// both lines, shows the reports, captures the last frame, draws what was counted and stops
// everything it started.
#pragma once

#include <optional>
#include <string>

namespace demo {

struct Options {
  bool synthetic = false;
  std::string video;    // video mode: the file to play
  std::string model;    // video mode: ONNX model for the nn detector ("" = its default)
  double duration = 0;  // seconds; 0: until the video ends (video) or the default (synthetic)
  std::string out_dir;  // "" = tripline-run-<time> in the working directory
  std::optional<int> left, right;  // none: the mode's default
  int fps = 25;                    // synthetic scene frame rate
  std::string bin_dir;             // where the programs are; "" = next to tripline-demo
  int console_port = 8080;         // the operator's console on 127.0.0.1; 0: none
};

// Where people cross in the sample video once it is scaled to 1920 x 1080: the plaza's path runs
// across the whole picture, and these lines cut it in thirds.
constexpr int kVideoLeft = 640;
constexpr int kVideoRight = 1280;

// Seconds the synthetic scene lasts when no duration is given.
constexpr double kSyntheticSeconds = 40;

// The exit status: 0 after a run that ended as asked, 1 with a one-line reason otherwise: also
// when the detector failed to load, the frame source failed or no capture could be had.
int run_demo(const Options& options);

}  // namespace demo
