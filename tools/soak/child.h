// A program the soak starts: extra environment, output to a file, and SIGKILLed and reaped when
// the object goes, so no process outlives the soak.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soak {

class Child {
 public:
  // Throws std::runtime_error with the reason when the program cannot be started.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Wait status once it ended.
  std::optional<int> status() const { return status_; }
  // SIGTERM, then SIGKILL after grace_ms, and reap.
  void stop(int grace_ms);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status N" or "killed by signal N (NAME)".
std::string describe_status(int status);

}  // namespace soak
