// tripline-soak: runs tripline for a long time on the synthetic scene with a telemetry receiver
// and a stream of random control commands, samples its memory and descriptors, and says at the
// end whether they stayed flat; see --help. The pieces: control_client (commands),
// report_receiver (telemetry), soak_report (summary, JSON, capture cleaner), soak_logic (the
// commands, the verdict).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "child.h"
#include "command.h"
#include "control_client.h"
#include "crossings.h"
#include "endpoints.h"
#include "proc_sample.h"
#include "report_receiver.h"
#include "scene.h"
#include "shm_names.h"
#include "soak_logic.h"
#include "soak_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two people-sized objects in lanes of their own, walking opposite ways and wrapping round: one
// outward crossing each per lap, and never two boxes near each other for the counter to confuse.
constexpr const char* kScene =
    "background 16\n"
    "wrap on\n"
    "object -84 300 24 0 80 200\n"
    "object 2004 780 -24 0 80 200\n";

// The handler does nothing but set this flag, since little else is allowed in a signal handler.
// The loop in run() reads it, so an interrupted run still stops both programs and prints its
// outcome.
volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

struct Options {
  double seconds = 120, warmup = 30, rate = 5, captures = 0.1, fps = 25;
  long rss_growth_mb = 32;
  int fd_growth = 2;
  uint64_t seed = 1;
  std::string bin_dir, json, keep;
};

// The run's own folder and shared-memory names, removed at the end unless the logs are kept.
struct Workspace {
  // Tagging with the process id keeps the shared-memory names of two soaks apart. A folder given
  // by --keep is used as it is and may already exist.
  explicit Workspace(const Options& o) : keep(!o.keep.empty()) {
    const std::string tag = std::to_string(::getpid());
    dir = keep ? fs::path(o.keep) : fs::temp_directory_path() / ("tripline-soak-" + tag);
    fs::create_directories(dir);
    shm = "/tripline-soak-frames-" + tag;
    boxes = "/tripline-soak-boxes-" + tag;
  }
  // The shared-memory names go in either case; keep spares only the folder.
  ~Workspace() {
    ::shm_unlink(shm.c_str());
    ::shm_unlink(boxes.c_str());
    // The error_code overload reports a file-system error instead of throwing it, which would end
    // the program if it left a destructor.
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  fs::path dir;
  std::string shm, boxes;
  bool keep;
};

soak::Sample sample(double seconds, pid_t pid) {
  return {seconds, plumbing::resident_kb(pid), plumbing::open_descriptors(pid)};
}

// Lines first, so the count covers every frame of the scene.
void place_lines() {
  // The control port may not be open yet just after the start, so this tries up to 50 times with
  // 100 ms between. When only the second line fails both are sent again, which does no harm
  // because a repeat names the same position.
  for (int i = 0; i < 50; ++i) {
    if (soak::deliver(
            {soak::Command::Kind::kPlacement, protocol::line_left_command(soak::kLeftLine)}) &&
        soak::deliver(
            {soak::Command::Kind::kPlacement, protocol::line_right_command(soak::kRightLine)}))
      return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("tripline's control port " + std::to_string(protocol::kControlPort) +
                           " does not answer");
}

// Sets up in a fixed order: workspace, receiver, tripline, lines, then the frame source, so that
// telemetry has a listener and the lines are in place before the first frame. The objects are
// destroyed in reverse, which leaves the folder until last. Returns the exit status: 0 when the
// verdict is ok, else 1.
int run(const Options& o) {
  const Workspace work(o);
  // The source reads this file while the expected crossings come from the same text parsed here,
  // so the two cannot drift apart.
  std::ofstream(work.dir / "scene.txt") << kScene;
  std::istringstream scene_text(kScene);
  const framesource::Scene scene = framesource::parse_scene(scene_text);
  const std::string captures = (work.dir / "captures").string();

  const std::map<std::string, std::string> env{{protocol::kFrameExchangeVariable, work.shm},
                                               {protocol::kBoxChannelVariable, work.boxes},
                                               {"TRIPLINE_CAPTURE_DIR", captures},
                                               {"TRIPLINE_DETECTOR", "motion"}};
  // The receiver keeps a reference to mark, so mark has to be declared first and outlive it.
  soak::ReleaseMark mark(work.shm);
  soak::ReportReceiver receiver(mark);

  const auto started = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  plumbing::Child tripline("tripline", {o.bin_dir + "/tripline"}, env,
                           (work.dir / "tripline.log").string());
  tripline.set_destruction_grace(0ms);
  place_lines();
  char fps_text[32];
  std::snprintf(fps_text, sizeof fps_text, "%g", o.fps);
  plumbing::Child source(
      "tripline-source",
      {o.bin_dir + "/tripline-source", "--scene", (work.dir / "scene.txt").string(), "--lossless",
       "--fps", fps_text, "--shm", work.shm, "--quiet"},
      env, (work.dir / "source.log").string());
  source.set_destruction_grace(0ms);

  std::mt19937_64 random(o.seed);
  std::vector<soak::Sample> samples;
  soak::Outcome out;
  auto next_command = Clock::now(), next_sample = Clock::now();
  // At the default rate of 5 the period is 0.2 s. The 1e9 only avoids dividing by zero, as a rate
  // of 0 never reaches the sending branch.
  const auto command_period = std::chrono::duration<double>(o.rate > 0 ? 1 / o.rate : 1e9);
  std::string died;
  while (elapsed() < o.seconds && !interrupted) {
    // Both programs are checked before anything else in a pass, so one found dead ends the run
    // instead of being sampled or sent commands.
    if (!tripline.running()) {
      died = "tripline ended: " + plumbing::describe_status(*tripline.wait_status());
      break;
    }
    if (!source.running()) {
      died = "tripline-source ended: " + plumbing::describe_status(*source.wait_status());
      break;
    }
    if (Clock::now() >= next_sample) {
      samples.push_back(sample(elapsed(), tripline.pid()));
      out.captures_written += soak::take_captures(captures);
      // Advancing from the planned time rather than from now keeps one-second spacing on average;
      // after a slow delivery the missed samples follow one per pass.
      next_sample += 1s;
    }
    if (o.rate > 0 && Clock::now() >= next_command) {
      const soak::Command c = soak::random_command(random, o.captures);
      // The kind serves as the index into sent, so a new kind needs a slot there.
      ++out.sent[int(c.kind)];
      if (!soak::deliver(c)) ++out.undelivered;
      next_command += std::chrono::duration_cast<Clock::duration>(command_period);
    }
    std::this_thread::sleep_for(20ms);
  }
  // A quiet moment, so the last sample holds no connection in flight.
  if (died.empty()) {
    // After a full-length run this last sample lies past the warm-up, because main requires
    // --warmup below --seconds, so judge() finds a baseline even when the loop took none.
    std::this_thread::sleep_for(3s);
    if (tripline.running()) {
      samples.push_back(sample(elapsed(), tripline.pid()));
    } else {
      died = "tripline ended: " + plumbing::describe_status(*tripline.wait_status());
    }
  }
  out.frames = mark.sequence();
  out.captures_written += soak::take_captures(captures);
  tripline.stop(0ms);
  source.stop(2000ms);
  out.telemetry = receiver.totals();

  // judge() counts in kB: the default 32 MiB becomes 32 * 1024 = 32768.
  out.verdict = soak::judge(samples, {o.warmup, o.rss_growth_mb * 1024, o.fd_growth});
  // A death overrides a passing verdict and is listed first, ahead of what judge() found.
  if (!died.empty()) {
    out.verdict.ok = false;
    out.verdict.reasons.insert(out.verdict.reasons.begin(), died);
  }
  // An interruption is noted but does not fail the run by itself.
  if (interrupted)
    out.verdict.reasons.push_back("interrupted after " + std::to_string(int(elapsed())) + " s");
  // Counts only the frames up to the last complete report; frames released later have no reported
  // count to compare with.
  out.crossings_expected = oracle::expected_crossings(scene, soak::kLeftLine, soak::kRightLine,
                                                      int64_t(out.telemetry.frames_at_last_report));
  out.seconds = elapsed();
  soak::print_outcome(out,
                      {o.rss_growth_mb, o.fd_growth, o.warmup, work.keep ? work.dir.string() : ""});
  if (!o.json.empty()) soak::write_outcome_json(out, o.json);
  return out.verdict.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Set before the options are added, since capture_default_str takes the value at that moment for
  // the help.
  o.bin_dir = plumbing::program_dir();
  const std::string telemetry = std::to_string(protocol::kTelemetryPort);
  const std::string control = std::to_string(protocol::kControlPort);
  CLI::App app{
      "Runs tripline on the synthetic scene (lossless, motion detector) with a telemetry receiver\n"
      "on " +
      std::string(protocol::kReceiverAddress) + ":" + telemetry +
      " and random control commands on port " + control +
      " (line placements that restate\n"
      "the lines 600 and 1320 in other spellings, captures, near-miss and random junk, resets),\n"
      "samples tripline's VmRSS and descriptors every second, and reports frames, reports,\n"
      "crossings expected and counted, captures, and peak and final RSS and descriptors.\n"
      "Exit status 1 if tripline died or RSS or descriptors grew beyond the bounds after the\n"
      "warm-up; 2 on bad options. Uses ports " +
      telemetry + " and " + control + ": run no other tripline meanwhile."};
  app.add_option("--seconds", o.seconds, "How long to run")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--warmup", o.warmup, "Seconds before the baseline sample")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--rate", o.rate, "Control commands per second (0: none)")
      ->check(CLI::Range(0.0, 200.0))
      ->capture_default_str();
  app.add_option("--captures", o.captures, "Share of commands that are captures")
      ->check(CLI::Range(0.0, 0.9))
      ->capture_default_str();
  app.add_option("--fps", o.fps, "Frames per second of the source")
      ->check(CLI::Range(1.0, 500.0))
      ->capture_default_str();
  app.add_option("--rss-growth-mb", o.rss_growth_mb, "Allowed VmRSS growth after the warm-up, MiB")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--fd-growth", o.fd_growth, "Allowed descriptor growth after the warm-up")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--seed", o.seed, "Seed of the command stream")->capture_default_str();
  app.add_option("--bin-dir", o.bin_dir, "Folder with tripline and tripline-source")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  app.add_option("--json", o.json, "Also write the summary as JSON to this file");
  app.add_option("--keep", o.keep,
                 "Work in this folder and keep its logs (default: a temporary folder, removed)");
  try {
    app.parse(argc, argv);
    // A rule over two options can only be checked after parsing; thrown as a CLI error, it takes
    // the same path as other bad options and exits with 2.
    if (o.warmup >= o.seconds)
      throw CLI::ValidationError("--warmup", "must be shorter than --seconds");
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives as a ParseError, with exit code 0, and app.exit prints the
    // text.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tripline-soak: %s (see --help)\n", e.what());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Output to a closed pipe then fails with an error instead of killing the soak before it has
  // stopped its programs.
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tripline-soak: %s\n", e.what());
    return 1;
  }
}
