/*
 * Starts programs through plumbing::Child and gives tests their temporary folders, file reads and
 * polling. A folder from make_temp_dir is registered in one TempDirs object for the whole process,
 * whose destructor removes them at exit. wait_until scales its timeout itself, so callers pass
 * native time.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The folders make_temp_dir made, removed as the program ends unless a test failed; only by the
// process that made them, never by a forked child that exits.
class TempDirs {
 public:
  void add(std::string dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  ~TempDirs() {
    if (::getpid() != owner_ || ::testing::UnitTest::GetInstance()->Failed()) return;
    for (const std::string& dir : dirs_) {
      // With an error_code a failed removal is passed over; an exception leaving a destructor
      // would end the program.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

 private:
  // Taken when the first folder is registered, as temp_dirs() builds the object on first use.
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}

std::vector<std::string> resolved(std::vector<std::string> argv) {
  if (argv.empty()) throw std::invalid_argument("Process: empty argv");
  if (argv[0].find('/') == std::string::npos) argv[0] = bin_path(argv[0]);
  return argv;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// argv is copied into resolved both times: the order in which arguments are evaluated is not
// fixed, so moving it into one could leave the other empty.
Process::Process(std::vector<std::string> argv, const Env& env, const std::string& output_path)
    : plumbing::Child(base_name(resolved(argv)[0]), resolved(argv), env,
                      output_path.empty() ? "/dev/null" : output_path) {
  set_destruction_grace(std::chrono::milliseconds(0));
}

std::string bin_path(const std::string& name) { return std::string(TRIPLINE_BIN_DIR) + "/" + name; }

std::string source_path(const std::string& relative) {
  return std::string(TRIPLINE_SOURCE_DIR) + "/" + relative;
}

std::string make_temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, so
  // pattern is then the folder's path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tripline-" + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  temp_dirs().add(pattern);
  return pattern;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    if (pred()) return true;
    // One last look after the deadline, so pred runs at least once even with a timeout of 0 and
    // must bear being called repeatedly.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int count_lines_with(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

}  // namespace testsupport
