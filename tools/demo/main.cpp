// tripline-demo: the main job on the emulated board (see demo.h).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "demo.h"

// Returns 2 for a usage error, 0 after --help, and otherwise whatever run_demo returns. Nothing is
// started until the options have parsed and the mode is settled.
int main(int argc, char** argv) {
  demo::Options o;
  CLI::App app{
      "Runs tripline on the emulated board with a frame source and the telemetry receiver,\n"
      "places both counting lines, shows each report, and at the end captures the last frame,\n"
      "draws its boxes and the lines on it and prints a summary. Ctrl-C stops early; every\n"
      "process it started is stopped.",
      "tripline-demo"};
  app.add_flag("--synthetic", o.synthetic,
               "Play a synthetic scene with the motion detector instead of a video");
  app.add_option("--video", o.video, "Video to play with the nn detector")
      ->check(CLI::ExistingFile);
  app.add_option("--model", o.model, "ONNX model for the nn detector")->check(CLI::ExistingFile);
  // PositiveNumber refuses an explicit 0, so a duration of 0 further on can only mean that none
  // was given.
  app.add_option("--duration", o.duration,
                 "Stop after this many seconds (default: the end of the video; 40 for --synthetic)")
      ->check(CLI::PositiveNumber);
  app.add_option("--out", o.out_dir, "Output folder (default: tripline-run-<time>)");
  // Plain ints receive the positions here; whether the user gave them is asked of the options
  // after parsing, since 0 alone could not tell.
  int left = 0, right = 0;
  auto* left_option =
      app.add_option("--left", left, "Left line position in pixels (default per mode)");
  auto* right_option =
      app.add_option("--right", right, "Right line position in pixels (default per mode)");
  app.add_option("--fps", o.fps, "Frame rate of the synthetic scene")
      ->check(CLI::Range(1, 200))
      ->capture_default_str();
  app.add_option("--console-port", o.console_port,
                 "Serve the operator's console on 127.0.0.1 at this port (0: no console)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--bin", o.bin_dir, "Folder of the tripline programs (default: this one's)");
  try {
    app.parse(argc, argv);
    // These checks throw CLI11's own error type inside the try, so a missing or contradictory mode
    // ends in the same one-line message and status as a bad option.
    if (!o.synthetic && o.video.empty())
      throw CLI::ValidationError("--video", "give a video to play, or --synthetic");
    if (o.synthetic && !o.video.empty())
      throw CLI::ValidationError("--video", "--synthetic plays no video");
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError with exit code 0; app.exit then prints the help text.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tripline-demo: %s (see --help)\n", e.what());
    return 2;
  }
  // An option left out keeps its optional empty, which lets the plan fill in the mode's default.
  if (left_option->count()) o.left = left;
  if (right_option->count()) o.right = right;
  return demo::run_demo(o);
}
