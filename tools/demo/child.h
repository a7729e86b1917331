// A program that the demo starts and must stop again: its own process group, so that Ctrl-C at
// the terminal reaches the demo alone and the demo decides the order of stopping; and a
// parent-death signal, so that nothing stays running even if the demo itself is killed outright.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace demo {

class Child {
 public:
  // Starts argv with extra environment; output appended to output_path, or inherited from the
  // demo when output_path is empty. Throws std::runtime_error when the program cannot be started.
  Child(std::string name, const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env, const std::string& output_path);
  ~Child();  // stops it, if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  bool running();
  // Exit status as a shell shows it (128 + signal when killed); -1 while running.
  int exit_code() const { return exit_code_; }
  // SIGTERM, then SIGKILL if it has not ended within grace; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits up to timeout for the program to end by itself.
  bool wait_exit(std::chrono::milliseconds timeout);

 private:
  void reaped(int status);

  std::string name_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace demo
