#include "demo.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "annotate.h"
#include "box_channel.h"
#include "child.h"
#include "demo_text.h"
#include "ports.h"
#include "reports.h"
#include "scene.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace demo {

namespace {

volatile sig_atomic_t interrupts = 0;
void on_signal(int) { interrupts = interrupts + 1; }

void say(const std::string& text) { std::fprintf(stderr, "tripline-demo: %s\n", text.c_str()); }

// Polls pred until it holds, the timeout passes, or Ctrl-C was pressed more than `patience` times.
// Runs at every poll of every wait: passes on what the receiver printed.
std::function<void()> on_poll = [] {};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
              int patience = 0) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (interrupts > patience || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
    on_poll();
  }
  return true;
}

// Prints the lines that another program appends to a file, as they are completed. The receiver
// writes to a file, not to the terminal: in a process group of its own it could be stopped for
// writing to it.
class FileEcho {
 public:
  explicit FileEcho(std::string path) : path_(std::move(path)) {}
  void poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in.seekg(offset_)) return;
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    std::fwrite(chunk.data(), 1, end + 1, stdout);
    std::fflush(stdout);
    offset_ += std::streamoff(end + 1);
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

std::string own_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "." : self.parent_path().string();
}

std::string default_out_dir() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  return std::string("tripline-run-") + stamp;
}

// The capture files in dir, oldest first (their names start with the time).
std::vector<fs::path> captures_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("capture-", 0) == 0 && entry.path().extension() == ".png")
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The frame sequence at the end of "capture-...-SEQUENCE.png", -1 if there is none.
long capture_sequence(const fs::path& file) {
  const std::string stem = file.stem().string();
  const auto dash = stem.rfind('-');
  if (dash == std::string::npos) return -1;
  try {
    return std::stol(stem.substr(dash + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

// What the source says at its end: "wrote N frames to ...". -1 if it did not say.
long frames_written(const std::string& source_log) {
  std::ifstream in(source_log);
  long frames = -1;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("wrote ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "wrote %ld frames", &frames);
  }
  return frames;
}

// The nn detector's last speed line in tripline's log ("board: nn detector: 700 frames, 62.5 fps
// (xnnpack)") as a line of the summary's note, or "" when it wrote none.
std::string detector_speed(const std::string& log_path) {
  std::ifstream log(log_path);
  std::string last;
  for (std::string line; std::getline(log, line);) {
    float fps = 0;
    char backend[32] = "", text[96];
    if (std::sscanf(line.c_str(), "board: nn detector: %*d frames, %f fps (%31[a-z+-])", &fps,
                    backend) != 2)
      continue;
    std::snprintf(text, sizeof text, "nn detector: %.1f frames per second (%s backend)\n  ", fps,
                  backend);
    last = text;
  }
  return last;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

class Run {
 public:
  explicit Run(const Options& o) : o_(o) {}
  int go();

 private:
  std::string bin(const std::string& name) const { return bin_dir_ + "/" + name; }
  std::unique_ptr<tools::Child> start(const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& output,
                                      const std::map<std::string, std::string>& env = {}) {
    auto child = std::make_unique<tools::Child>(name, argv, env, output);
    say("started " + name + " (pid " + std::to_string(child->pid()) + ")");
    return child;
  }
  // Sends a command with tripline-ctl and waits until our tripline has logged it.
  bool control(const std::string& verb, const std::string& value = "");
  int count_in_log(const std::string& needle) const;
  void finish_frames();
  fs::path capture_once();
  fs::path capture(long last_written);
  void flush_report();
  void stop_all();
  void write_annotated(const fs::path& picture);

  Options o_;
  std::string bin_dir_;
  fs::path out_;
  std::string shm_, boxes_shm_;
  std::string scene_text_;
  board::Scene scene_;
  std::unique_ptr<tools::Child> receiver_, tripline_, source_;
  void follow_boxes();

  std::unique_ptr<board::BoxReader> boxes_;
  std::vector<int> last_boxes_;
  uint64_t last_boxes_frame_ = 0;  // 0: unknown
  Summary summary_;
  std::map<std::string, int> commands_;  // commands our tripline has logged, by text
};

bool Run::control(const std::string& verb, const std::string& value) {
  std::vector<std::string> argv{bin("tripline-ctl"), verb};
  if (!value.empty()) argv.push_back(value);
  tools::Child ctl("tripline-ctl", argv, {}, (out_ / "ctl.log").string());
  if (!ctl.wait_exit(5s) || ctl.exit_code() != 0) {
    say("tripline-ctl " + verb + " failed (see " + (out_ / "ctl.log").string() + ")");
    return false;
  }
  // Our tripline logs every command it takes; without that line another process has port 8701.
  const std::string text = value + (verb == "left"    ? "lineleft"
                                    : verb == "right" ? "lineright"
                                                      : verb);
  const std::string logged = "Socket server got message: " + text + ".";
  if (!wait_for([&] { return count_in_log(logged) > commands_[text]; }, 5s, 1)) {
    say("tripline did not take \"" + text + "\": another process holds port 8701 (see " +
        summary_.log + ")");
    return false;
  }
  ++commands_[text];
  return true;
}

int Run::count_in_log(const std::string& needle) const {
  std::ifstream log(summary_.log);
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

// tripline may still hold frames that the source wrote before it stopped: wait until its log has
// been still for a second.
void Run::finish_frames() {
  const fs::path log = out_ / "tripline.log";
  std::uintmax_t last = size_of(log);
  auto still_since = std::chrono::steady_clock::now();
  wait_for(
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

fs::path Run::capture_once() {
  const fs::path dir = out_ / "captures";
  const std::size_t before = captures_in(dir).size();
  if (!control("capture")) return {};
  if (!wait_for([&] { return captures_in(dir).size() > before; }, 15s, 1)) {
    say("tripline wrote no capture within 15 s (see " + summary_.log + ")");
    return {};
  }
  return captures_in(dir).back();
}

// The last frame the source wrote, once tripline has read it: a capture of an earlier one is
// replaced, a few times at most, so the picture shows where the run ended.
fs::path Run::capture(long last_written) {
  fs::path picture = capture_once();
  for (int retry = 0;
       retry < 5 && !picture.empty() && capture_sequence(picture) < last_written && interrupts < 2;
       ++retry) {
    std::this_thread::sleep_for(1s);
    const fs::path newer = capture_once();
    if (newer.empty()) break;
    std::error_code ec;
    fs::remove(picture, ec);
    picture = newer;
  }
  return picture;
}

// The counts of the last seconds reach the receiver only with the next report, which needs more
// passes: feed empty frames until it arrives.
void Run::flush_report() {
  const fs::path empty_scene = out_ / "empty-scene.txt";
  std::ofstream(empty_scene) << "# no objects: frames that only let the report window close\n"
                                "background 16\n";
  const int before = read_reports(out_ / "reports.jsonl").reports;
  say("waiting for tripline's next report (up to 12 s), so the last crossings are counted; "
      "Ctrl-C skips");
  source_ =
      start("tripline-source (empty frames)",
            {bin("tripline-source"), "--scene", empty_scene.string(), "--fps", "25", "--shm", shm_},
            (out_ / "source.log").string());
  summary_.last_window_reported =
      wait_for([&] { return read_reports(out_ / "reports.jsonl").reports > before; }, 14s);
  source_->stop();
}

void Run::stop_all() {
  // The run's own shared-memory objects go with it (mappings stay valid until unmapped).
  const auto remove_shm = [this] {
    ::shm_unlink(shm_.c_str());
    ::shm_unlink(boxes_shm_.c_str());
  };
  // Source first, so tripline is not left waiting mid-frame; the receiver last, so it prints
  // everything tripline sent.
  for (auto* child : {&source_, &tripline_, &receiver_})
    if (*child) {
      (*child)->stop();
      *child = nullptr;
    }
  if (!shm_.empty()) remove_shm();
}

// Keeps the newest published list. Made before tripline starts: its writer takes the channel over
// as it is, so not even the first list is missed.
void Run::follow_boxes() {
  if (!boxes_) {
    std::string error;
    if (board::BoxWriter::open(boxes_shm_, &error))
      boxes_ = board::BoxReader::open(boxes_shm_, &error);
    if (!boxes_) say("the boxes are taken from tripline's log: " + error);
    return;
  }
  board::BoxList list;
  for (auto r = boxes_->next(&list); r != board::BoxReader::Result::kNone; r = boxes_->next(&list))
    if (r == board::BoxReader::Result::kList) {
      last_boxes_.assign(list.values.begin(), list.values.end());
      last_boxes_frame_ = list.sequence;
    }
}

void Run::write_annotated(const fs::path& picture) {
  const cv::Mat image = cv::imread(picture.string(), cv::IMREAD_COLOR);
  if (image.empty()) {
    say("cannot read the capture " + picture.string());
    return;
  }
  const long frame = capture_sequence(picture);
  const std::string boxes = std::to_string(last_boxes_.size() / 4) + " boxes";
  std::string caption = last_boxes_frame_ == 0 ? boxes + " of the last published frame"
                        : long(last_boxes_frame_) == frame
                            ? "frame " + std::to_string(frame) + " and its " + boxes
                            : "frame " + std::to_string(frame) + " with the " + boxes +
                                  " of frame " + std::to_string(last_boxes_frame_) +
                                  ", the last published";
  caption += "; crossings seen: " + std::to_string(summary_.crossings_seen);
  const fs::path path = out_ / "annotated.png";
  try {
    write_png_atomically(path.string(),
                         annotate(image, last_boxes_, summary_.left, summary_.right, caption));
    summary_.annotated = path.string();
  } catch (const std::exception& e) {
    say(e.what());
  }
}

int Run::go() {
  bin_dir_ = o_.bin_dir.empty() ? own_dir() : o_.bin_dir;
  for (const char* name : {"tripline", "tripline-source", "tripline-receiver", "tripline-ctl"})
    if (::access(bin(name).c_str(), X_OK) != 0) {
      say(bin(name) + " is missing: build the project first (./run.sh does)");
      return 1;
    }
  try {
    if (port_taken("0.0.0.0", 8701)) {
      say("port 8701 is taken: another tripline is running; stop it first");
      return 1;
    }
    if (port_taken("127.0.0.1", 8700)) {
      say("port 8700 is taken: a telemetry receiver is already running; stop it first");
      return 1;
    }
  } catch (const std::exception& e) {
    say(std::string("cannot check the ports: ") + e.what());
    return 1;
  }

  out_ = fs::absolute(o_.out_dir.empty() ? default_out_dir() : o_.out_dir);
  std::error_code ec;
  // Reports and captures of two runs must not mix.
  if (fs::exists(out_, ec) && !fs::is_empty(out_, ec)) {
    say(out_.string() + " already holds files; give a new --out folder");
    return 1;
  }
  fs::create_directories(out_ / "captures", ec);
  if (ec) {
    say("cannot create " + (out_ / "captures").string() + ": " + ec.message());
    return 1;
  }
  const std::string tag = std::to_string(::getpid());
  shm_ = "/tripline-demo-" + tag;
  boxes_shm_ = "/tripline-demo-boxes-" + tag;

  summary_.left = o_.left.value_or(o_.synthetic ? kSyntheticLeft : kVideoLeft);
  summary_.right = o_.right.value_or(o_.synthetic ? kSyntheticRight : kVideoRight);
  summary_.out_dir = out_.string();
  summary_.log = (out_ / "tripline.log").string();
  summary_.reports_file = (out_ / "reports.jsonl").string();
  const double seconds = o_.duration > 0 ? o_.duration : o_.synthetic ? kSyntheticSeconds : 0;

  std::vector<std::string> source_argv{bin("tripline-source"), "--lossless", "--shm", shm_};
  std::map<std::string, std::string> env{{"TRIPLINE_SHM_NAME", shm_},
                                         {"TRIPLINE_CAPTURE_DIR", (out_ / "captures").string()},
                                         {"TRIPLINE_BOXES_SHM", boxes_shm_}};
  if (o_.synthetic) {
    scene_text_ = synthetic_scene(long(seconds * o_.fps));
    std::ofstream(out_ / "scene.txt") << scene_text_;
    std::istringstream in(scene_text_);
    scene_ = board::parse_scene(in);
    source_argv.insert(source_argv.end(),
                       {"--scene", (out_ / "scene.txt").string(), "--fps", std::to_string(o_.fps)});
    env["TRIPLINE_DETECTOR"] = "motion";
    summary_.mode = "synthetic scene, motion detector";
  } else {
    // As fast as the detector takes frames: lossless, so every frame is seen all the same.
    source_argv.insert(source_argv.end(), {"--video", o_.video, "--fps", "0"});
    env["TRIPLINE_DETECTOR"] = "nn";
    if (!o_.model.empty()) env["TRIPLINE_NN_MODEL"] = o_.model;
    // All cores, unless the user chose: the video then plays about as fast as it was filmed.
    if (!std::getenv("TRIPLINE_NN_THREADS")) env["TRIPLINE_NN_THREADS"] = "0";
    summary_.mode = fs::path(o_.video).filename().string() + ", nn detector";
    summary_.note =
        "(tripline pairs each centre with the last two it recorded only, so with several people\n"
        "   in view most walks go uncounted and neighbours' centres can be paired by mistake)";
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  FileEcho receiver_output((out_ / "receiver.log").string());
  struct ResetPoll {
    ~ResetPoll() {
      on_poll = [] {};
    }
  } reset_poll;
  try {
    // Every report line of the receiver is shown as it arrives.
    on_poll = [&] { receiver_output.poll(); };
    receiver_ = start("tripline-receiver",
                      {bin("tripline-receiver"), "--jsonl", (out_ / "reports.jsonl").string()},
                      (out_ / "receiver.log").string());
    if (!wait_for([] { return port_taken("127.0.0.1", 8700); }, 5s) || !receiver_->running()) {
      say(interrupts ? "stopped" : "the receiver did not start listening on 127.0.0.1:8700");
      stop_all();
      return 1;
    }
    follow_boxes();
    tripline_ = start("tripline", {bin("tripline")}, summary_.log, env);
    if (!wait_for([] { return port_taken("0.0.0.0", 8701); }, 10s) || !tripline_->running()) {
      say(interrupts ? "stopped"
                     : "tripline did not start its control server on port 8701 (see " +
                           summary_.log + ")");
      stop_all();
      return 1;
    }
    if (!control("left", std::to_string(summary_.left)) ||
        !control("right", std::to_string(summary_.right))) {
      stop_all();
      return 1;
    }
    say("lines placed: left " + std::to_string(summary_.left) + ", right " +
        std::to_string(summary_.right));
    source_ = start("tripline-source", source_argv, (out_ / "source.log").string());
    say(std::string("a report about every 10 s; ") +
        (seconds > 0 ? "stopping after " + std::to_string(int(seconds)) + " s; "
                     : "stopping at the end of the video; ") +
        "Ctrl-C stops earlier");

    const auto started = std::chrono::steady_clock::now();
    bool source_ended = false;
    while (interrupts == 0) {
      if (!tripline_->running()) break;
      follow_boxes();
      if (!source_->running()) {
        source_ended = true;
        break;
      }
      if (seconds > 0 &&
          std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(seconds))
        break;
      std::this_thread::sleep_for(100ms);
      on_poll();
    }
    if (!tripline_->running()) {
      say("tripline ended with status " + std::to_string(tripline_->exit_code()) + " (see " +
          summary_.log + ")");
      stop_all();
      return 1;
    }
    if (source_ended && source_->exit_code() != 0) {
      say("the frame source failed with status " + std::to_string(source_->exit_code()) + " (see " +
          (out_ / "source.log").string() + ")");
    }
    source_->stop();
    finish_frames();
    const fs::path picture = capture(frames_written((out_ / "source.log").string()));
    if (boxes_) {
      follow_boxes();
    } else {
      std::ifstream log(summary_.log);
      last_boxes_ = last_published_boxes(log);
    }
    if (!picture.empty()) summary_.frames = capture_sequence(picture);
    if (interrupts == 0)
      flush_report();
    else
      summary_.last_window_reported = false;
    stop_all();
    receiver_output.poll();

    const Reports reports = read_reports(out_ / "reports.jsonl");
    summary_.reports = reports.reports;
    summary_.crossings_seen = reports.crossings;
    summary_.captures = int(captures_in(out_ / "captures").size());
    if (!o_.synthetic) summary_.note = detector_speed(summary_.log) + summary_.note;
    if (o_.synthetic && summary_.frames >= 0)
      summary_.crossings_expected =
          board::expected_crossings(scene_, summary_.left, summary_.right, summary_.frames);
    if (!picture.empty()) write_annotated(picture);
  } catch (const std::exception& e) {
    say(e.what());
    stop_all();
    return 1;
  }
  std::fputs(format_summary(summary_).c_str(), stdout);
  return 0;
}

}  // namespace

int run_demo(const Options& options) { return Run(options).go(); }

}  // namespace demo
