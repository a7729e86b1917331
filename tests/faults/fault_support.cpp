/*
 * Starts tripline and its frame source under one run's own names, and measures from outside
 * whether a fault has harmed them. A suite starts both processes, lets the loop warm up, takes a
 * footprint, injects its fault and then compares. Progress is read from the shared frame exchange,
 * descriptors and memory from /proc, and the rest from log files and folder listings. The probes
 * poll until a deadline, since the watched processes run on their own clocks.
 */
#include "fault_support.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "exchange_layout.h"

#ifndef FAULTS_FD_SLACK
// The build may override both slacks. At 0, one descriptor still open after the settling time
// fails the check.
#define FAULTS_FD_SLACK 0
#endif
#ifndef FAULTS_RSS_SLACK_MB
// In MiB, while the measurements are in kB: 48 allows 48 * 1024 = 49152 kB of growth.
#define FAULTS_RSS_SLACK_MB 48
#endif

namespace faults {

namespace {

// Nine significant digits keep the rounding far below a pixel: 980 / 1920 becomes "0.510416667",
// which scales back to 980.
std::string fraction(double pixels, double scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", pixels / scale);
  return text;
}

}  // namespace

// Each record is a box 40 pixels wide and 100 high, written as corner fractions of a 1920 by 1080
// picture. No centre falls on the line at 1045: step 4 gives 1040 and step 5 gives 1050, so the
// rightward crossing lies clearly between two records.
std::string walking_box_script() {
  std::string script = "# one box walking right over x 1045 once per ten frames\n";
  for (int step = 0; step < 10; ++step) {
    const int centre = 1000 + 10 * step;
    script += "0 0.9 0 " + fraction(centre - 20, 1920) + " " + fraction(490, 1080) + " " +
              fraction(centre + 20, 1920) + " " + fraction(590, 1080) + "\n";
  }
  return script;
}

// The base is built before the members, so file() can already name the script here. The script is
// written before a process can be started from this board.
Board::Board() : testsupport::BoardRun("faults"), replay(file("replay.txt")) {
  std::ofstream(replay) << walking_box_script();
}

Env Board::env(const Env& extra) const {
  Env e = BoardRun::env({{"TRIPLINE_DETECTOR", "replay"},
                         {"TRIPLINE_REPLAY_FILE", replay},
                         {"TRIPLINE_REPLAY_LOOP", "1"}});
  // AddressSanitizer keeps freed memory in quarantine, 256 MiB by default; a small one keeps the
  // memory figures about leaks and not about the quarantine filling up.
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan && *asan)
    e["ASAN_OPTIONS"] = std::string(asan) + ":quarantine_size_mb=16";
  // Applied last, so a test's own value wins over each default above, ASAN_OPTIONS included.
  for (const auto& [key, value] : extra) e[key] = value;
  return e;
}

Process Board::start_tripline(const Env& extra) const {
  return Process({"tripline"}, env(extra), log);
}

// A non-empty input replaces the default object and is not added to it. The source gets the
// board's plain environment, so extras given to tripline don't reach it.
Process Board::start_source(double fps, const std::vector<std::string>& input) const {
  std::vector<std::string> argv{"tripline-source",   "--shm",  shm, "--fps",
                                std::to_string(fps), "--quiet"};
  if (input.empty()) {
    argv.insert(argv.end(), {"--object", "300,540,6,0"});
  } else {
    argv.insert(argv.end(), input.begin(), input.end());
  }
  return Process(argv, env(), dir + "/source.log");
}

namespace {

// "fd -> target" of each descriptor of pid, sorted.
std::vector<std::string> descriptor_targets(pid_t pid) {
  // A process that is gone, or whose folder can't be read, gives an empty list and no exception. A
  // descriptor closed between the listing and the readlink stays in as "?".
  std::vector<std::string> targets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    targets.push_back(it->path().filename().string() + " -> " +
                      (link_ec ? std::string("?") : target.string()));
  }
  // set_difference in new_targets needs both lists in the same order. It is text order, so "10 ->
  // x" comes before "3 -> x".
  std::sort(targets.begin(), targets.end());
  return targets;
}

// Compares number and target together, so a reused number shows up: "5 -> socket:[100]" turned
// into "5 -> socket:[200]" is listed as new.
std::string new_targets(const std::vector<std::string>& before,
                        const std::vector<std::string>& now) {
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::string text;
  for (const auto& t : added) text += (text.empty() ? "" : ", ") + t;
  return text.empty() ? "none new" : text;
}

}  // namespace

Footprint::Footprint(pid_t pid)
    : pid_(pid), fds_(fd_count(pid)), rss_kb_(rss_kb(pid)), targets_(descriptor_targets(pid)) {}

// The wait's result is not used: fds keeps the last count, and the expectation below judges that.
// Memory is sampled once, after the descriptors have had their time. A vanished process reads as
// -1 and stays within both bounds, so liveness needs its own check, as in expect_unharmed.
void Footprint::check(const std::string& when, std::chrono::milliseconds settle) const {
  int fds = fd_count(pid_);
  testsupport::wait_until([&] { return (fds = fd_count(pid_)) <= fds_; }, settle);
  EXPECT_LE(fds, fds_ + FAULTS_FD_SLACK)
      << when << ": descriptors grew from " << fds_ << " to " << fds << " ("
      << new_targets(targets_, descriptor_targets(pid_)) << ")";
  const long rss = rss_kb(pid_);
  EXPECT_LE(rss, rss_kb_ + FAULTS_RSS_SLACK_MB * 1024L)
      << when << ": resident memory grew from " << rss_kb_ << " kB to " << rss << " kB";
}

// A failed assertion returns from this function only, so the caller has to check for fatal
// failures itself.
void RunningTripline::start_tripline(const Env& extra, const std::vector<std::string>& source_input,
                                     uint64_t frames) {
  source_ = std::make_unique<Process>(board_.start_source(25, source_input));
  tripline_ = std::make_unique<Process>(board_.start_tripline(extra));
  ASSERT_TRUE(frames_.loop_runs(frames)) << "tripline does not read frames";
}

void RunningTripline::take_footprint() {
  footprint_ = std::make_unique<Footprint>(tripline_->pid());
}

void RunningTripline::expect_unharmed(const std::string& when, std::chrono::milliseconds settle) {
  EXPECT_TRUE(tripline_->running()) << when;
  EXPECT_TRUE(frames_.loop_runs()) << when << ": the frame loop stopped";
  ASSERT_TRUE(footprint_) << "take_footprint() first";
  footprint_->check(when, settle);
}

FrameWatch::FrameWatch(std::string shm) : shm_(std::move(shm)) {}

FrameWatch::Mark FrameWatch::now() {
  // A reader of the tests too: an object shrunk under it reads as zeros (the guard), and is
  // mapped anew.
  if (mapping_.mapped() && (mapping_.replaced(shm_) || !mapping_.intact())) mapping_.reset();
  // The candidate replaces mapping_ only once its header has passed validation. Until then the
  // caller gets a Mark with generation 0, meaning no readable exchange, and can simply ask again.
  if (!mapping_.mapped()) {
    bool missing = false;
    protocol::SharedMapping candidate;
    if (!candidate.open_existing(shm_, &missing).empty()) return {};
    if (!protocol::validate_header(candidate.base(), candidate.size()).empty()) return {};
    mapping_ = std::move(candidate);
  }
  auto& h = *static_cast<protocol::ExchangeHeader*>(mapping_.base());
  Mark mark;
  mark.generation = h.generation.load(std::memory_order_acquire);
  mark.sequence =
      protocol::mark_sequence(h.released.load(std::memory_order_acquire), mark.generation);
  return mark;
}

// With since at sequence 40 and frames 10, the same generation must reach 50, while a new one
// needs only 10. A since of generation 0 makes whichever exchange appears first count as new.
bool FrameWatch::advanced(const Mark& since, uint64_t frames, std::chrono::milliseconds timeout) {
  return testsupport::wait_until(
      [&] {
        const Mark m = now();
        if (m.generation == 0) return false;
        if (m.generation != since.generation) return m.sequence >= frames;
        return m.sequence >= since.sequence + frames;
      },
      timeout);
}

bool FrameWatch::loop_runs(uint64_t frames, std::chrono::milliseconds timeout) {
  return advanced(now(), frames, timeout);
}

std::vector<std::string> control_texts(const std::string& log) {
  static const std::string marker = "Socket server got message: ";
  std::vector<std::string> texts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // The carriage return has to go first, or it would hide the full stop that ends the message.
    // Only one stop is removed, so a text logged as "a.." comes back as "a.".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text = line.substr(at + marker.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

int log_count(const std::string& log, const std::string& needle) {
  return testsupport::count_lines_with(log, needle);
}

// Counts from the start of the log, so lines written before the call count towards the total too.
bool wait_log(const std::string& log, const std::string& needle, int count,
              std::chrono::milliseconds timeout) {
  return testsupport::wait_until([&] { return log_count(log, needle) >= count; }, timeout);
}

FolderContents folder_contents(const std::string& dir) {
  FolderContents contents;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden names such as ".x.png", and a bare ".png", go to others. A folder that can't be
    // opened gives two empty lists.
    const bool capture =
        name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".png") == 0;
    (capture ? contents.captures : contents.others).push_back(name);
  }
  return contents;
}

// Failure is reported through error_ and not thrown. mounted_ is set only after mount succeeds, so
// the destructor never unmounts something this object didn't mount.
TmpfsMount::TmpfsMount(const std::string& dir, const std::string& options, bool read_only)
    : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error_ = "cannot create " + dir + ": " + ec.message();
    return;
  }
  if (::mount("tripline-faults", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0,
              options.c_str()) != 0) {
    error_ = "cannot mount a tmpfs on " + dir + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

// MNT_DETACH takes the mount out of the tree even while a process still has files open on it. The
// directory itself stays.
TmpfsMount::~TmpfsMount() {
  if (mounted_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0)
    std::fprintf(stderr, "cannot unmount %s: %s\n", dir_.c_str(), std::strerror(errno));
}

}  // namespace faults
