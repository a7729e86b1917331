// A piece of the system run in a forked child of the test program, for code that never returns
// (tripline's control server) or that must be able to die of a signal without taking the test
// along.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs body in a forked child with standard output (and error) appended to output_path; the
// child exits 0 when body returns. The destructor SIGKILLs and reaps it if it still runs.
class ForkedChild {
 public:
  ForkedChild(const std::function<void()>& body, const std::string& output_path);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  // The raw wait status once it ended within timeout (native time, scaled by the time factor),
  // or none.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
