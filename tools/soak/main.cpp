// tripline-soak: runs tripline for a long time on the synthetic scene with a telemetry receiver
// and a stream of random control commands, samples its memory and descriptors, and says at the
// end whether they stayed flat; see --help.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "child.h"
#include "command.h"
#include "crossings.h"
#include "exchange_layout.h"
#include "endpoints.h"
#include "scene.h"
#include "shared_memory.h"
#include "soak_logic.h"
#include "telemetry_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using protocol::kControlPort;
using protocol::kTelemetryPort;

// Two people-sized objects in lanes of their own, walking opposite ways and wrapping round: one
// outward crossing each per lap, and never two boxes near each other for the counter to confuse.
constexpr const char* kScene =
    "background 16\n"
    "wrap on\n"
    "object -84 300 24 0 80 200\n"
    "object 2004 780 -24 0 80 200\n";

volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

struct Options {
  double seconds = 120, warmup = 30, rate = 5, captures = 0.1, fps = 25;
  long rss_growth_mb = 32;
  int fd_growth = 2;
  uint64_t seed = 1;
  std::string bin_dir, json, keep;
};

using protocol::loopback_address;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connect within timeout; -1 on failure.
int connect_within(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, timeout_ms) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends one command and waits for the server's close (the command has then been carried out).
bool deliver(const soak::Command& command) {
  Fd fd(connect_within(kControlPort, 3000));
  if (fd.get() < 0) return false;
  if (command.kind == soak::Command::Kind::kReset) {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return true;
  }
  if (!command.bytes.empty())
    ::send(fd.get(), command.bytes.data(), command.bytes.size(), MSG_NOSIGNAL);
  else
    ::shutdown(fd.get(), SHUT_WR);
  const auto deadline = Clock::now() + 5s;
  char chunk[256];
  while (Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd.get(), chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

// Which frame tripline released last, from the exchange's release mark.
class ReleaseMark {
 public:
  explicit ReleaseMark(std::string shm) : shm_(std::move(shm)) {}
  uint64_t sequence() {
    if (!mapping_.mapped()) {
      bool missing = false;
      board::SharedMapping m;
      if (!m.open_existing(shm_, &missing).empty()) return 0;
      if (!board::validate_header(m.base(), m.size()).empty()) return 0;
      mapping_ = std::move(m);
    }
    auto& h = *static_cast<board::ExchangeHeader*>(mapping_.base());
    return board::mark_sequence(h.released.load(), h.generation.load());
  }

 private:
  std::string shm_;
  board::SharedMapping mapping_;
};

// The telemetry receiver: groups messages into reports and notes, for each report, the frame
// that tripline released last while it was sending it: the report's own pass, since the frame
// loop waits for its four messages.
class Receiver {
 public:
  Receiver(int listener, ReleaseMark& mark) : listener_(listener), mark_(mark) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
  }
  struct Totals {
    int reports = 0, broken = 0;
    long crossings = 0;
    uint64_t frames_at_last_report = 0;
  };
  Totals totals() const {
    std::lock_guard<std::mutex> hold(lock_);
    return totals_;
  }

 private:
  void serve() {
    protocol::ReportAssembler assembler;
    uint64_t frames = 0;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      Fd c(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      const uint64_t released = mark_.sequence();
      std::string bytes;
      const auto deadline = Clock::now() + 2s;
      char chunk[2 * protocol::kMessageSize];
      while (bytes.size() < protocol::kMessageSize && Clock::now() < deadline) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, std::size_t(n));
      }
      const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
      std::lock_guard<std::mutex> hold(lock_);
      if (!parsed.message) {
        ++totals_.broken;
        continue;
      }
      // A report covers the frames released up to its fps message.
      if (parsed.message->kind == protocol::Kind::fps) frames = released;
      const auto step = assembler.add(*parsed.message);
      if (!step.warning.empty()) ++totals_.broken;
      if (!step.report) continue;
      ++totals_.reports;
      totals_.crossings += step.report->count;
      totals_.frames_at_last_report = frames;
    }
  }

  int listener_;
  ReleaseMark& mark_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  Totals totals_;
};

int listen_telemetry() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopback_address(kTelemetryPort);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0)
    throw std::runtime_error(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" +
                             std::to_string(kTelemetryPort) + " for telemetry: " +
                             std::strerror(errno) + " (is another receiver or soak running?)");
  return fd;
}

int fd_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Counts finished captures and removes them, so an hours-long soak does not fill the disk.
int take_captures(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name[0] == '.' || it->path().extension() != ".png") continue;
    ++n;
    fs::remove(it->path(), ec);
  }
  return n;
}

void write_atomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp + ": " + std::strerror(errno));
  }
  fs::rename(temp, path);
}

int run(const Options& o) {
  const std::string tag = std::to_string(::getpid());
  const fs::path dir = o.keep.empty() ? fs::temp_directory_path() / ("tripline-soak-" + tag) : fs::path(o.keep);
  fs::create_directories(dir);
  const std::string shm = "/tripline-soak-frames-" + tag, boxes = "/tripline-soak-boxes-" + tag;
  struct Cleanup {
    fs::path dir;
    std::string shm, boxes;
    bool keep;
    ~Cleanup() {
      ::shm_unlink(shm.c_str());
      ::shm_unlink(boxes.c_str());
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{dir, shm, boxes, !o.keep.empty()};
  std::ofstream(dir / "scene.txt") << kScene;
  std::istringstream scene_text(kScene);
  const board::Scene scene = board::parse_scene(scene_text);

  const std::map<std::string, std::string> env{{"TRIPLINE_SHM_NAME", shm},
                                               {"TRIPLINE_BOXES_SHM", boxes},
                                               {"TRIPLINE_CAPTURE_DIR", (dir / "captures").string()},
                                               {"TRIPLINE_DETECTOR", "motion"}};
  const Fd listener(listen_telemetry());
  ReleaseMark mark(shm);
  Receiver receiver(listener.get(), mark);

  const auto started = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  tools::Child tripline("tripline", {o.bin_dir + "/tripline"}, env,
                        (dir / "tripline.log").string());
  tripline.set_destruction_grace(0ms);
  // Lines first, so the count covers every frame of the scene.
  const bool placed = [&] {
    for (int i = 0; i < 50; ++i) {
      if (deliver({soak::Command::Kind::kPlacement, protocol::line_left_command(soak::kLeftLine)}) &&
          deliver({soak::Command::Kind::kPlacement, protocol::line_right_command(soak::kRightLine)}))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }();
  if (!placed) throw std::runtime_error("tripline's control port " + std::to_string(kControlPort) +
                                        " does not answer");
  char fps_text[32];
  std::snprintf(fps_text, sizeof fps_text, "%g", o.fps);
  tools::Child source("tripline-source",
                      {o.bin_dir + "/tripline-source", "--scene", (dir / "scene.txt").string(),
                       "--lossless", "--fps", fps_text, "--shm", shm, "--quiet"},
                      env, (dir / "source.log").string());
  source.set_destruction_grace(0ms);

  std::mt19937_64 random(o.seed);
  std::vector<soak::Sample> samples;
  int sent[4] = {0, 0, 0, 0}, undelivered = 0, captures_written = 0;
  auto next_command = Clock::now(), next_sample = Clock::now();
  const auto command_period = std::chrono::duration<double>(o.rate > 0 ? 1 / o.rate : 1e9);
  std::string died;
  while (elapsed() < o.seconds && !interrupted) {
    if (!tripline.running()) {
      died = "tripline ended: " + tools::describe_status(*tripline.wait_status());
      break;
    }
    if (!source.running()) {
      died = "tripline-source ended: " + tools::describe_status(*source.wait_status());
      break;
    }
    if (Clock::now() >= next_sample) {
      samples.push_back({elapsed(), rss_kb(tripline.pid()), fd_count(tripline.pid())});
      captures_written += take_captures(dir / "captures");
      next_sample += 1s;
    }
    if (o.rate > 0 && Clock::now() >= next_command) {
      const soak::Command c = soak::random_command(random, o.captures);
      ++sent[int(c.kind)];
      if (!deliver(c)) ++undelivered;
      next_command += std::chrono::duration_cast<Clock::duration>(command_period);
    }
    std::this_thread::sleep_for(20ms);
  }
  // A quiet moment, so the last sample holds no connection in flight.
  if (died.empty()) {
    std::this_thread::sleep_for(3s);
    if (tripline.running()) {
      samples.push_back({elapsed(), rss_kb(tripline.pid()), fd_count(tripline.pid())});
    } else {
      died = "tripline ended: " + tools::describe_status(*tripline.wait_status());
    }
  }
  const uint64_t frames = mark.sequence();
  captures_written += take_captures(dir / "captures");
  tripline.stop(0ms);
  source.stop(2000ms);
  const Receiver::Totals t = receiver.totals();

  soak::Verdict v = soak::judge(samples, {o.warmup, o.rss_growth_mb * 1024, o.fd_growth});
  if (!died.empty()) {
    v.ok = false;
    v.reasons.insert(v.reasons.begin(), died);
  }
  if (interrupted) v.reasons.push_back("interrupted after " + std::to_string(int(elapsed())) + " s");
  const int expected = oracle::expected_crossings(scene, soak::kLeftLine, soak::kRightLine,
                                                 int64_t(t.frames_at_last_report));
  const int commands = sent[0] + sent[1] + sent[2] + sent[3];

  std::printf("tripline-soak: %.0f s, %s\n", elapsed(), v.ok ? "PASS" : "FAIL");
  for (const std::string& r : v.reasons) std::printf("  %s\n", r.c_str());
  std::printf("  frames processed      %llu\n", static_cast<unsigned long long>(frames));
  std::printf("  reports received      %d whole, %d broken messages\n", t.reports, t.broken);
  std::printf("  crossings             expected %d, counted %ld (up to frame %llu, the last report)\n",
              expected, t.crossings, static_cast<unsigned long long>(t.frames_at_last_report));
  std::printf("  commands sent         %d: placements %d, captures %d, junk %d, resets %d; %d not delivered\n",
              commands, sent[0], sent[1], sent[2], sent[3], undelivered);
  std::printf("  captures              requested %d, written %d\n", sent[1], captures_written);
  std::printf("  tripline RSS          baseline %ld kB, peak %ld kB, final %ld kB (bound +%ld MiB after %g s)\n",
              v.baseline_rss_kb, v.peak_rss_kb, v.final_rss_kb, o.rss_growth_mb, o.warmup);
  std::printf("  tripline descriptors  baseline %d, peak %d, final %d (bound +%d)\n", v.baseline_fds,
              v.peak_fds, v.final_fds, o.fd_growth);
  if (!o.keep.empty()) std::printf("  logs in               %s\n", dir.c_str());
  std::fflush(stdout);

  if (!o.json.empty()) {
    nlohmann::json j{{"seconds", elapsed()},      {"verdict", v.ok ? "pass" : "fail"},
                     {"reasons", v.reasons},      {"frames", frames},
                     {"reports", t.reports},      {"broken_messages", t.broken},
                     {"crossings_expected", expected}, {"crossings_counted", t.crossings},
                     {"commands", commands},      {"undelivered", undelivered},
                     {"captures_requested", sent[1]}, {"captures_written", captures_written},
                     {"rss_kb", {{"baseline", v.baseline_rss_kb}, {"peak", v.peak_rss_kb}, {"final", v.final_rss_kb}}},
                     {"fds", {{"baseline", v.baseline_fds}, {"peak", v.peak_fds}, {"final", v.final_fds}}}};
    write_atomically(o.json, j.dump(2) + "\n");
  }
  return v.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::error_code ec;
  o.bin_dir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
  const std::string telemetry = std::to_string(kTelemetryPort);
  const std::string control = std::to_string(kControlPort);
  CLI::App app{
      "Runs tripline on the synthetic scene (lossless, motion detector) with a telemetry receiver\n"
      "on " + std::string(protocol::kReceiverAddress) + ":" + telemetry + " and random control commands on port " + control + " (line placements that restate\n"
      "the lines 600 and 1320 in other spellings, captures, near-miss and random junk, resets),\n"
      "samples tripline's VmRSS and descriptors every second, and reports frames, reports,\n"
      "crossings expected and counted, captures, and peak and final RSS and descriptors.\n"
      "Exit status 1 if tripline died or RSS or descriptors grew beyond the bounds after the\n"
      "warm-up; 2 on bad options. Uses ports " + telemetry + " and " + control + ": run no other tripline meanwhile."};
  app.add_option("--seconds", o.seconds, "How long to run")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--warmup", o.warmup, "Seconds before the baseline sample")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--rate", o.rate, "Control commands per second (0: none)")->check(CLI::Range(0.0, 200.0))->capture_default_str();
  app.add_option("--captures", o.captures, "Share of commands that are captures")->check(CLI::Range(0.0, 0.9))->capture_default_str();
  app.add_option("--fps", o.fps, "Frames per second of the source")->check(CLI::Range(1.0, 500.0))->capture_default_str();
  app.add_option("--rss-growth-mb", o.rss_growth_mb, "Allowed VmRSS growth after the warm-up, MiB")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--fd-growth", o.fd_growth, "Allowed descriptor growth after the warm-up")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--seed", o.seed, "Seed of the command stream")->capture_default_str();
  app.add_option("--bin-dir", o.bin_dir, "Folder with tripline and tripline-source")->check(CLI::ExistingDirectory)->capture_default_str();
  app.add_option("--json", o.json, "Also write the summary as JSON to this file");
  app.add_option("--keep", o.keep, "Work in this folder and keep its logs (default: a temporary folder, removed)");
  try {
    app.parse(argc, argv);
    if (o.warmup >= o.seconds) throw CLI::ValidationError("--warmup", "must be shorter than --seconds");
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tripline-soak: %s (see --help)\n", e.what());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tripline-soak: %s\n", e.what());
    return 1;
  }
}
