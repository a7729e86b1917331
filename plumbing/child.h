// A program that a tool or a test starts and must stop again: its own process group, so that Ctrl-C
// at the terminal reaches the tool alone and the tool decides the order of stopping; and a
// parent-death signal, so that nothing stays running even if the tool itself is killed outright.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plumbing {

class Child {
 public:
  // Starts argv with extra environment; output appended to output_path, or inherited from the
  // tool when output_path is empty. Throws std::runtime_error when the program cannot be started.
  Child(std::string name, const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env, const std::string& output_path);
  ~Child();  // stops it with the destruction grace, if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  bool running();
  // Exit status as a shell shows it (128 + signal when killed); -1 while running.
  int exit_code() const { return exit_code_; }
  // The raw wait status once it has been reaped.
  std::optional<int> wait_status() const { return wait_status_; }
  // SIGTERM, then SIGKILL if it has not ended within grace; a zero grace kills outright. Always
  // reaps.
  void stop(std::chrono::milliseconds grace = kDefaultGrace);
  // The grace that the destructor gives.
  void set_destruction_grace(std::chrono::milliseconds grace) { destruction_grace_ = grace; }
  // Waits up to timeout for the program to end by itself: its raw wait status, or none while it
  // still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends sig if it still runs.
  void signal(int sig);

 private:
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};
  void reaped(int status);

  std::string name_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::optional<int> wait_status_;
  std::chrono::milliseconds destruction_grace_ = kDefaultGrace;
};

// "exit status N" or "killed by signal N (NAME)".
std::string describe_status(int status);

}  // namespace plumbing
