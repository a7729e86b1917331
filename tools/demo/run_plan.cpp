/*
 * Settles a run as one Plan that the steps fill in turn. The programs and ports are checked first,
 * so a refusal there leaves no output folder behind. After that, prepare makes the folder and sets
 * what both modes share, and plan_synthetic or plan_video adds the source's arguments, the
 * detector and the mode's text.
 */
#include "run_plan.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "endpoints.h"
#include "ports.h"
#include "proc_sample.h"
#include "run_folder.h"
#include "say.h"
#include "shm_names.h"
#include "synthetic_scene.h"

namespace fs = std::filesystem;

namespace demo {

namespace {

bool programs_present(Plan& p, const Options& o) {
  p.bin_dir = o.bin_dir.empty() ? plumbing::program_dir() : o.bin_dir;
  for (const char* name : {"tripline", "tripline-source", "tripline-receiver", "tripline-ctl"})
    if (::access(p.bin(name).c_str(), X_OK) != 0) {
      say(p.bin(name) + " is missing: build the project first (./run.sh does)");
      return false;
    }
  return true;
}

bool ports_free() {
  try {
    if (port_taken("0.0.0.0", protocol::kControlPort)) {
      say("port " + std::to_string(protocol::kControlPort) +
          " is taken: another tripline is running; stop it first");
      return false;
    }
    if (port_taken(protocol::kReceiverAddress, protocol::kTelemetryPort)) {
      say("port " + std::to_string(protocol::kTelemetryPort) +
          " is taken: a telemetry receiver is already running; stop it first");
      return false;
    }
  } catch (const std::exception& e) {
    say(std::string("cannot check the ports: ") + e.what());
    return false;
  }
  return true;
}

void plan_synthetic(Plan& p, const Options& o) {
  // The length in seconds becomes a frame count: the default 40 s at 25 frames per second gives
  // 1000 frames.
  const std::string text = synthetic_scene(long(p.seconds * o.fps));
  std::ofstream(p.out / "scene.txt") << text;
  std::istringstream in(text);
  // The scene is parsed from the same text that was written to scene.txt, so the plan's copy and
  // the source's file describe the same objects.
  p.scene = framesource::parse_scene(in);
  p.source_argv.insert(p.source_argv.end(),
                       {"--scene", p.in_out("scene.txt"), "--fps", std::to_string(o.fps)});
  p.synthetic = true;
  p.env["TRIPLINE_DETECTOR"] = "motion";
  p.summary.mode = "synthetic scene, motion detector";
}

void plan_video(Plan& p, const Options& o) {
  // As fast as the detector takes frames: lossless, so every frame is seen all the same.
  p.source_argv.insert(p.source_argv.end(), {"--video", o.video, "--fps", "0"});
  p.env["TRIPLINE_DETECTOR"] = "nn";
  if (!o.model.empty()) p.env["TRIPLINE_NN_MODEL"] = o.model;
  // All cores, unless the user chose: the video then plays about as fast as it was filmed.
  if (!std::getenv("TRIPLINE_NN_THREADS")) p.env["TRIPLINE_NN_THREADS"] = "0";
  p.summary.mode = fs::path(o.video).filename().string() + ", nn detector";
  p.summary.note =
      "(tripline pairs each centre with the last two it recorded only, so with several people\n"
      "   in view most walks go uncounted and neighbours' centres can be paired by mistake)";
}

bool prepare(Plan& p, const Options& o) {
  p.out = fs::absolute(o.out_dir.empty() ? default_out_dir() : o.out_dir);
  if (const std::string error = prepare_out_dir(p.out); !error.empty()) {
    say(error);
    return false;
  }
  // The process id keeps the shared-memory names of two demos running at once apart.
  const std::string tag = std::to_string(::getpid());
  p.shm = "/tripline-demo-" + tag;
  p.boxes_shm = "/tripline-demo-boxes-" + tag;
  // value_or replaces only an absent position, so a line given as 0 stays at 0.
  p.summary.left = o.left.value_or(o.synthetic ? kSyntheticLeft : kVideoLeft);
  p.summary.right = o.right.value_or(o.synthetic ? kSyntheticRight : kVideoRight);
  p.summary.out_dir = p.out.string();
  p.summary.log = p.in_out("tripline.log");
  p.summary.reports_file = p.in_out("reports.jsonl");
  // A given duration wins in both modes. This must be set before plan_synthetic, which computes
  // the scene's length from it.
  p.seconds = o.duration > 0 ? o.duration : o.synthetic ? kSyntheticSeconds : 0;
  // source_argv and env are assigned whole here, so the mode's function has to run afterwards: it
  // appends to them, and its entries would be lost the other way round.
  p.source_argv = {p.bin("tripline-source"), "--lossless", "--shm", p.shm};
  p.env = {{protocol::kFrameExchangeVariable, p.shm},
           {"TRIPLINE_CAPTURE_DIR", p.in_out("captures")},
           {protocol::kBoxChannelVariable, p.boxes_shm}};
  if (o.synthetic)
    plan_synthetic(p, o);
  else
    plan_video(p, o);
  return true;
}

}  // namespace

std::optional<Plan> make_plan(const Options& o) {
  Plan p;
  // The order matters: || stops at the first failure, and programs_present sets the bin_dir that
  // prepare needs to build the source's path.
  if (!programs_present(p, o) || !ports_free() || !prepare(p, o)) return std::nullopt;
  return p;
}

}  // namespace demo
