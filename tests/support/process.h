// Real processes for tests: start a program of the build with extra environment, its output in a
// file, and make sure it is gone when the test ends, whatever the test's outcome.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "test_time.h"

namespace testsupport {

using Env = std::map<std::string, std::string>;

// A program of the build (plumbing::Child: its own process group, killed if the test dies).
// argv[0] is a path, or a bare name looked up in the build's bin/ folder. Standard output and
// error go to output_path (appended), or to /dev/null when it is empty. The destructor kills it
// outright (SIGKILL) and reaps it, if it still runs.
class Process : public plumbing::Child {
 public:
  Process(std::vector<std::string> argv, const Env& env = {}, const std::string& output_path = "");
  Process(Process&&) noexcept = default;
  // SIGKILL and reap.
  void kill() { stop(std::chrono::milliseconds(0)); }
  // Waits up to timeout (native time, scaled by the time factor) for the program to end by
  // itself: its raw wait status, or none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    return plumbing::Child::wait_exit(scaled(timeout));
  }
};

// Path of a program built into the build's bin/ folder.
std::string bin_path(const std::string& name);
// Path below the source tree.
std::string source_path(const std::string& relative);
// A new empty folder for this test. Whatever the caller does with it, it is removed when the
// test program ends with no test failed (a failed test's folders are kept to be looked at).
std::string make_temp_dir(const std::string& tag = "t");
std::string read_file(const std::string& path);
// Polls pred every 10 ms until it holds or timeout (native time, scaled by the time factor)
// passes; returns the last result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Number of lines of the file that contain needle.
int count_lines_with(const std::string& path, const std::string& needle);

}  // namespace testsupport
