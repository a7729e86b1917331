// tripline-source: feeds the frame exchange from a synthetic scene, a test pattern, a video file
// or image sequence, or a V4L2 camera.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "exchange_layout.h"
#include "exchange_producer.h"
#include "frame_format.h"
#include "frame_inputs.h"
#include "object_spec.h"
#include "scene.h"
#include "shm_names.h"

namespace {

// Shared by the signal handler and the main loop. It is atomic because the handler can interrupt
// the program at any instruction.
std::atomic<bool> stop_requested{false};
// Does nothing but set the flag, since very little is allowed inside a signal handler. Printing
// and cleanup happen in main once the loop has ended.
void on_signal(int) { stop_requested.store(true); }

// The initial values are what holds when an option is not given. For random, 0 means not
// requested, and for frames it means no limit.
struct Options {
  std::string scene_file, video, camera, shm_name, shm_group;
  std::vector<std::string> objects;
  int random = 0;
  uint64_t seed = 1;
  bool pattern = false, lossless = false, loop = false, quiet = false;
  double fps = 25;
  uint64_t frames = 0;
};

// The first source found set wins, and the pattern is what remains when no other is. That relies
// on the parser having accepted exactly one input option, so o.pattern needs no test here.
std::unique_ptr<source::FrameInput> open_input(const Options& o) {
  if (!o.scene_file.empty()) {
    std::ifstream in(o.scene_file);
    if (!in) throw std::runtime_error("cannot read scene file " + o.scene_file);
    return source::scene_input(framesource::parse_scene(in));
  }
  if (!o.objects.empty() || o.random > 0) {
    framesource::Scene scene =
        o.random > 0 ? framesource::random_scene(o.seed, o.random) : framesource::Scene{};
    // random_scene receives the seed as an argument, but a scene made from --object starts as a
    // default Scene and gets it only here.
    scene.seed = o.seed;
    for (const std::string& spec : o.objects)
      scene.objects.push_back(source::parse_object_spec(spec));
    return source::scene_input(scene);
  }
  if (!o.video.empty()) {
    // A pattern such as frames/%04d.png names no single file.
    if (o.video.find('%') == std::string::npos && !std::filesystem::exists(o.video))
      throw std::runtime_error("video " + o.video + " does not exist");
    return source::video_input(o.video, o.loop);
  }
  if (!o.camera.empty()) return source::camera_input(o.camera);
  return source::pattern_input();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The environment is read before the options are declared, so its value is the default shown in
  // the help text, and an option on the command line overrides it.
  o.shm_name = protocol::frame_exchange_name(std::getenv(protocol::kFrameExchangeVariable));
  o.shm_group = protocol::name_or_default(std::getenv(protocol::kShmGroupVariable), "");
  CLI::App app{"Feeds tripline's shared-memory frame exchange with 1920x1080 I420 frames."};
  auto* inputs = app.add_option_group("input", "Where frames come from (exactly one)");
  inputs->add_option("--scene", o.scene_file,
                     "Synthetic scene file (background/noise/seed/wrap/object lines)");
  inputs->add_option("--object", o.objects,
                     "Moving object X,Y,VX,VY[,W,H] in pixels and pixels per frame; repeatable");
  inputs->add_option("--random", o.random, "N random people-sized objects (with --seed)")
      ->check(CLI::Range(1, 1000));
  inputs->add_option("--video", o.video,
                     "Video file or image-sequence pattern (e.g. shots/%04d.png)");
  inputs->add_option("--camera", o.camera, "V4L2 camera device, e.g. /dev/video0");
  inputs->add_flag("--pattern", o.pattern,
                   "Frames that carry their number on every row (for tests)");
  // Exactly one option of this group must be present. Repeating --object still counts as one, so
  // several objects can share a scene.
  inputs->require_option(1);
  app.add_option("--seed", o.seed, "Seed for --random and for scene noise")->capture_default_str();
  app.add_option(
         "--fps", o.fps,
         "Frames per second; 0: as fast as possible (lossless: as fast as the consumer takes them)")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  app.add_flag("--lossless", o.lossless,
               "Wait for the consumer to release each frame instead of dropping frames");
  app.add_flag("--loop", o.loop, "Start a video or image sequence again at its end");
  app.add_option("--frames", o.frames,
                 "Stop after N frames (default: the whole video; endless otherwise)");
  app.add_option("--shm", o.shm_name,
                 std::string("Shared-memory name (default: ") + protocol::kFrameExchangeVariable +
                     " or " + protocol::kDefaultFrameExchange + ")")
      ->capture_default_str();
  app.add_option(
      "--shm-group", o.shm_group,
      std::string("Group to share the exchange with: made 0660 with it, else 0600 (default: ") +
          protocol::kShmGroupVariable + ", else none)");
  app.add_flag("--quiet", o.quiet, "Print nothing but errors");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing, with exit code 0; app.exit then prints the help. Real
    // usage errors get one line and exit status 2, while failures at run time return 1.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tripline-source: %s (see --help)\n", e.what());
    return 2;
  }
  // POSIX shared-memory names start with a slash, so "cam" becomes "/cam" and "/cam" stays as it
  // is.
  if (o.shm_name.empty() || o.shm_name[0] != '/') o.shm_name.insert(0, "/");
  protocol::ShmGroup group;
  if (const std::string error = protocol::parse_shm_group(o.shm_group, &group); !error.empty()) {
    std::fprintf(stderr, "tripline-source: --shm-group %s\n", error.c_str());
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // The camera's stand-in takes one core at most: OpenCV's own threads on the cores that
  // tripline runs on would take turns with the detector's, and one core makes a frame of the
  // sample video in about 4 ms.
  cv::setNumThreads(1);

  // Installed before the input is opened: a signal that arrives during a slow open only sets the
  // flag, and the loop below then ends before its first frame. The braces zero the structure, so
  // no flags are set.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<source::FrameInput> input;
  std::unique_ptr<protocol::ExchangeProducer> producer;
  try {
    // The input comes first, so a missing file or a bad object ends the run before an exchange is
    // created for it.
    input = open_input(o);
    producer = std::make_unique<protocol::ExchangeProducer>(
        o.shm_name, o.lossless, group, [](const std::string& line) {
          std::fprintf(stderr, "tripline-source: %s\n", line.c_str());
        });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tripline-source: %s\n", e.what());
    return 1;
  }
  if (!o.quiet)
    std::printf("tripline-source: writing to %s, %s, %g fps\n", o.shm_name.c_str(),
                o.lossless ? "lossless" : "live", o.fps);
  // When stdout is a pipe or a file it is buffered, and without the flush this line could stay
  // unseen for the whole run.
  std::fflush(stdout);

  // One buffer serves the whole run; each call to next() overwrites the previous picture.
  std::vector<uint8_t> frame(protocol::kFrameBytes);
  const auto period =
      o.fps > 0 ? std::chrono::duration<double>(1.0 / o.fps) : std::chrono::duration<double>(0);
  auto due = std::chrono::steady_clock::now();
  const auto stop = [] { return stop_requested.load(); };
  bool input_failed = false;
  // The limit counts the frames the producer reports as written, not those read from the input.
  // With 0 the loop runs until the input ends or a signal arrives.
  while (!stop() && (o.frames == 0 || producer->written() < o.frames)) {
    try {
      if (!input->next(frame.data())) {
        // Running out after some frames is a normal end with status 0; running out before the
        // first one is reported as an error below.
        input_failed = producer->written() == 0;
        break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tripline-source: reading the input failed: %s\n", e.what());
      return 1;
    }
    try {
      // The stop test is handed to the producer along with the frame. A false result leaves the
      // loop without an error, so the summary is still printed.
      if (!producer->write(frame.data(), stop)) break;
    } catch (const std::exception& e) {  // the exchange, made anew, could not be had
      std::fprintf(stderr, "tripline-source: %s\n", e.what());
      return 1;
    }
    if (o.fps > 0) {
      // The due time advances by one period from the previous due time, not from now, so small
      // delays do not add up. At 25 fps the period is 40 ms: a frame that took 60 ms is followed
      // by a wait 20 ms shorter.
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      const auto now = std::chrono::steady_clock::now();
      // Up to one second of delay is made up by sending without a pause, which at 25 fps is about
      // 25 frames. Beyond that the schedule restarts from now and the missed time is given up.
      if (due < now - std::chrono::seconds(1)) due = now;  // fell far behind: do not burst
      // Short naps, so a signal is noticed even at a very low rate.
      for (auto t = now; !stop() && t < due; t = std::chrono::steady_clock::now())
        std::this_thread::sleep_until(std::min(due, t + std::chrono::milliseconds(100)));
    }
  }
  if (input_failed) {
    // Only the capture input can report an end, so the source to name is either the video or the
    // camera.
    std::fprintf(stderr, "tripline-source: %s yields no picture\n",
                 !o.video.empty() ? o.video.c_str() : o.camera.c_str());
    return 1;
  }
  if (!o.quiet)
    std::printf("tripline-source: wrote %llu frames to %s, %llu dropped\n",
                static_cast<unsigned long long>(producer->written()), o.shm_name.c_str(),
                static_cast<unsigned long long>(producer->drops()));
  return 0;
}
