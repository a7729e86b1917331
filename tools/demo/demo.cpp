// The run of tripline-demo: starts the programs, follows them to the end, stops them and writes
// the summary. Each piece it uses (plan, commands, box follower, waits, folder) has a file of
// its own.
#include "demo.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "annotate.h"
#include "board_log.h"
#include "box_follower.h"
#include "child.h"
#include "commands.h"
#include "console_child.h"
#include "crossings.h"
#include "dec_log.h"
#include "endpoints.h"
#include "file_tail.h"
#include "ports.h"
#include "reports.h"
#include "run_folder.h"
#include "run_plan.h"
#include "say.h"
#include "scene.h"
#include "summary.h"
#include "waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace demo {

namespace {

class Run {
 public:
  Run(Plan plan, int console_port)
      : p_(std::move(plan)), console_port_(console_port), summary_(p_.summary) {}
  int go();

 private:
  // The run itself: 0, or 1 after one line saying why.
  int run_children();
  bool start_receiver();
  bool start_tripline();
  std::string play();
  std::string detector_failure();
  void finish_frames();
  void flush_report();
  void stop_all();
  void write_annotated(const fs::path& picture);

  std::string bin(const std::string& name) const { return p_.bin(name); }
  std::string in_out(const std::string& name) const { return p_.in_out(name); }
  std::unique_ptr<plumbing::Child> start(const std::string& name,
                                         const std::vector<std::string>& argv,
                                         const std::string& output,
                                         const std::map<std::string, std::string>& env = {}) {
    auto child = std::make_unique<plumbing::Child>(name, argv, env, output);
    say("started " + name + " (pid " + std::to_string(child->pid()) + ")");
    return child;
  }

  const Plan p_;
  const int console_port_;
  ConsoleChild console_;
  std::unique_ptr<plumbing::Child> receiver_, tripline_, source_;
  std::unique_ptr<FileTail> receiver_output_, tripline_log_;
  // Every wait shows the report lines of the receiver as they arrive.
  Waiter wait_{[this] {
    if (receiver_output_) receiver_output_->echo();
  }};
  BoxFollower boxes_;
  std::unique_ptr<Commands> commands_;
  Summary summary_;  // filled in as the run goes
};

bool Run::start_receiver() {
  receiver_output_ = std::make_unique<FileTail>(in_out("receiver.log"));
  receiver_ =
      start("tripline-receiver", {bin("tripline-receiver"), "--jsonl", in_out("reports.jsonl")},
            in_out("receiver.log"));
  if (!wait_.until([] { return port_taken(protocol::kReceiverAddress, protocol::kTelemetryPort); },
                   5s) ||
      !receiver_->running()) {
    say(interrupts()
            ? "stopped"
            : "the receiver did not start listening on " + std::string(protocol::kReceiverAddress) +
                  ":" + std::to_string(protocol::kTelemetryPort));
    return false;
  }
  return true;
}

bool Run::start_tripline() {
  if (const std::string error = boxes_.open(p_.boxes_shm); !error.empty())
    say("the boxes are taken from tripline's log: " + error);
  tripline_log_ = std::make_unique<FileTail>(summary_.log);
  tripline_ = start("tripline", {bin("tripline")}, summary_.log, p_.env);
  if (!wait_.until([] { return port_taken("0.0.0.0", protocol::kControlPort); }, 10s) ||
      !tripline_->running()) {
    say(interrupts() ? "stopped"
                     : "tripline did not start its control server on port " +
                           std::to_string(protocol::kControlPort) + " (see " + summary_.log + ")");
    return false;
  }
  commands_ = std::make_unique<Commands>(bin("tripline-ctl"), in_out("ctl.log"), summary_.log,
                                         p_.out / "captures", wait_);
  if (!commands_->send("left", std::to_string(summary_.left)) ||
      !commands_->send("right", std::to_string(summary_.right)))
    return false;
  say("lines placed: left " + std::to_string(summary_.left) + ", right " +
      std::to_string(summary_.right));
  // The lines stand before the first frame: the record replays at them as tripline counted.
  if (boxes_.following())
    if (const std::string error =
            boxes_.record(in_out("boxes.record"), summary_.left, summary_.right);
        !error.empty())
      say("no box record: " + error);
  return true;
}

// The emulation's one line for a detector it could not load, once it has been written; "".
// tripline sets the detector up once the frame exchange is there, so this comes after the
// source has started.
std::string Run::detector_failure() {
  const std::string marker = std::string(protocol::kBoardLogPrefix) + protocol::kDetectorLoadFailed;
  for (const std::string& line : tripline_log_->take_lines())
    if (line.rfind(marker, 0) == 0)
      return "tripline's detector failed to load: " + line.substr(marker.size()) + " (see " +
             summary_.log + ")";
  return "";
}

// Until the source ends, the duration has passed or Ctrl-C: "" then, else why the run failed.
std::string Run::play() {
  const auto started = std::chrono::steady_clock::now();
  const auto ended_badly = [&]() -> std::string {
    if (std::string why = detector_failure(); !why.empty()) return why;
    if (!tripline_->running())
      return "tripline ended with status " + std::to_string(tripline_->exit_code()) + " (see " +
             summary_.log + ")";
    if (!source_->running() && source_->exit_code() != 0)
      return "the frame source failed with status " + std::to_string(source_->exit_code()) +
             " (see " + in_out("source.log") + ")";
    return "";
  };
  while (interrupts() == 0) {
    if (std::string why = ended_badly(); !why.empty()) return why;
    boxes_.poll();
    if (!source_->running()) break;
    if (p_.seconds > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(p_.seconds))
      break;
    wait_.pause(100ms);
  }
  return ended_badly();
}

// tripline may still hold frames that the source wrote before it stopped: wait until its log has
// been still for a second.
void Run::finish_frames() {
  const fs::path log = summary_.log;
  std::uintmax_t last = size_of(log);
  auto still_since = std::chrono::steady_clock::now();
  wait_.until(
      [&] {
        const auto now_size = size_of(log);
        const auto now = std::chrono::steady_clock::now();
        if (now_size != last) {
          last = now_size;
          still_since = now;
        }
        return now - still_since >= 1s;
      },
      15s, 1);
}

// The counts of the last seconds reach the receiver only with the next report, which needs more
// passes: feed empty frames until it arrives.
void Run::flush_report() {
  const fs::path empty_scene = p_.out / "empty-scene.txt";
  std::ofstream(empty_scene) << "# no objects: frames that only let the report window close\n"
                                "background 16\n";
  const int before = read_reports(p_.out / "reports.jsonl").reports;
  say("waiting for tripline's next report (up to 12 s), so the last crossings are counted; "
      "Ctrl-C skips");
  source_ = start(
      "tripline-source (empty frames)",
      {bin("tripline-source"), "--scene", empty_scene.string(), "--fps", "25", "--shm", p_.shm},
      in_out("source.log"));
  summary_.last_window_reported =
      wait_.until([&] { return read_reports(p_.out / "reports.jsonl").reports > before; }, 14s);
  source_->stop();
}

void Run::stop_all() {
  // The console first: it would only see tripline go and probe its port. Then the source, so
  // tripline is not left waiting mid-frame; the receiver last, so it prints everything tripline
  // sent.
  console_.stop();
  for (auto* child : {&source_, &tripline_, &receiver_})
    if (*child) {
      (*child)->stop();
      *child = nullptr;
    }
  // The run's own shared-memory objects go with it (mappings stay valid until unmapped).
  if (!p_.shm.empty()) {
    ::shm_unlink(p_.shm.c_str());
    ::shm_unlink(p_.boxes_shm.c_str());
  }
}

void Run::write_annotated(const fs::path& picture) {
  const cv::Mat image = cv::imread(picture.string(), cv::IMREAD_COLOR);
  if (image.empty()) {
    say("cannot read the capture " + picture.string());
    return;
  }
  const long frame = capture_sequence(picture);
  const std::string boxes = std::to_string(boxes_.boxes.size() / 4) + " boxes";
  std::string caption = boxes_.frame == 0 ? boxes + " of the last published frame"
                        : long(boxes_.frame) == frame
                            ? "frame " + std::to_string(frame) + " and its " + boxes
                            : "frame " + std::to_string(frame) + " with the " + boxes +
                                  " of frame " + std::to_string(boxes_.frame) +
                                  ", the last published";
  caption += "; crossings seen: " + std::to_string(summary_.crossings_seen);
  const fs::path path = p_.out / "annotated.png";
  try {
    write_png_atomically(path.string(),
                         annotate(image, boxes_.boxes, summary_.left, summary_.right, caption));
    summary_.annotated = path.string();
  } catch (const std::exception& e) {
    say(e.what());
  }
}

int Run::run_children() {
  if (!start_receiver() || !start_tripline()) return 1;
  console_.start(p_, console_port_);
  source_ = start("tripline-source", p_.source_argv, in_out("source.log"));
  say(std::string("a report about every 10 s; ") +
      (p_.seconds > 0 ? "stopping after " + std::to_string(int(p_.seconds)) + " s; "
                      : "stopping at the end of the video; ") +
      "Ctrl-C stops earlier");
  if (const std::string failed = play(); !failed.empty()) {
    say(failed);
    return 1;
  }
  source_->stop();
  finish_frames();
  const fs::path picture = commands_->capture(frames_written(in_out("source.log")));
  if (boxes_.following()) {
    boxes_.poll();
  } else {
    std::ifstream log(summary_.log);
    boxes_.boxes = last_published_boxes(log);
  }
  if (!picture.empty()) summary_.frames = capture_sequence(picture);
  if (interrupts() == 0)
    flush_report();
  else
    summary_.last_window_reported = false;
  stop_all();
  receiver_output_->echo();

  const Reports reports = read_reports(p_.out / "reports.jsonl");
  summary_.reports = reports.reports;
  summary_.crossings_seen = reports.crossings;
  summary_.captures = int(captures_in(p_.out / "captures").size());
  if (!p_.synthetic) summary_.note = detector_speed(summary_.log) + summary_.note;
  if (p_.synthetic && summary_.frames >= 0)
    summary_.crossings_expected =
        oracle::expected_crossings(p_.scene, summary_.left, summary_.right, summary_.frames);
  if (!picture.empty()) write_annotated(picture);
  std::fputs(format_summary(summary_).c_str(), stdout);
  std::fflush(stdout);
  // A second Ctrl-C gives the capture up on purpose; otherwise a run without one failed.
  if (picture.empty() && interrupts() < 2) {
    say("the capture failed: " + commands_->capture_error());
    return 1;
  }
  return 0;
}

int Run::go() {
  count_interrupts();
  try {
    const int status = run_children();
    stop_all();
    return status;
  } catch (const std::exception& e) {
    say(e.what());
    stop_all();
    return 1;
  }
}

}  // namespace

int run_demo(const Options& options) {
  std::optional<Plan> plan = make_plan(options);
  if (!plan) return 1;
  return Run(std::move(*plan), options.console_port).go();
}

}  // namespace demo
