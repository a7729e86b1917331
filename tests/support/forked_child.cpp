#include "helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "connect.h"
#include "endpoints.h"
#include "fake_platform.h"
#include "process.h"
#include "telemetry.h"
#include "tracker.h"

namespace systest {

void reset_system_state() {
  fake::reset();
  tracker_reset_for_tests();
  dax_telemetry_fps = 0;
  dax_telemetry_current = 0;
}

StdoutCapture::StdoutCapture() : path_(testsupport::make_temp_dir("log") + "/stdout.txt") {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture stdout");
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  return testsupport::read_file(path_);
}

Child::Child(const std::function<void()>& body, const std::string& output_path) {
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
    _exit(0);
  }
}

Child::~Child() { kill(); }

int Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ != -1 || pid_ < 0) return status_;
  testsupport::wait_until(
      [this] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_ != -1;
      },
      timeout);
  return status_;
}

void Child::kill() {
  if (pid_ < 0 || status_ != -1) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) status_ = status;
}

int listen_loopback(int port, int backlog, int* bound_port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (bound_port) *bound_port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(int port) {
  return plumbing::connect_within(protocol::loopback_address(uint16_t(port)),
                                  std::chrono::seconds(5))
      .release();
}

bool send_text(int port, const std::string& text) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  const bool ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace systest
