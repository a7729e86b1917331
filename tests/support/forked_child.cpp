/*
 * Runs a function in a forked copy of the test process with its output appended to a file, and
 * keeps the exit status once the child has been reaped.
 */
#include "forked_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "process.h"

namespace testsupport {

ForkedChild::ForkedChild(const std::function<void()>& body, const std::string& output_path) {
  // Text still buffered at the fork would be copied into the child and written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) _exit(100);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    body();
    std::fflush(stdout);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
}

ForkedChild::~ForkedChild() { kill(); }

std::optional<int> ForkedChild::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so a known status is returned again.
  if (status_ || pid_ < 0) return status_;
  wait_until(
      [this] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      timeout);
  return status_;
}

void ForkedChild::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) status_ = status;
}

}  // namespace testsupport
