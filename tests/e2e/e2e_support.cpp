#include "e2e_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "log_line.h"

namespace e2e {

namespace {

int counter = 0;

}  // namespace

BoardRun::BoardRun() {
  dir = testsupport::make_temp_dir("e2e");
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  shm = "/tripline-e2e-frames-" + tag;
  boxes = "/tripline-e2e-boxes-" + tag;
  captures = dir + "/captures";
  log = dir + "/tripline.log";
}

BoardRun::~BoardRun() {
  ::shm_unlink(shm.c_str());
  ::shm_unlink(boxes.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

testsupport::Env BoardRun::env(const testsupport::Env& extra) const {
  testsupport::Env e{{"TRIPLINE_SHM_NAME", shm},
                     {"TRIPLINE_BOXES_SHM", boxes},
                     {"TRIPLINE_CAPTURE_DIR", captures}};
  for (const auto& [key, value] : extra) e[key] = value;
  return e;
}

std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!protocol::parse_log_line(line)) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TelemetryListener::TelemetryListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = testsupport::loopback_address(testsupport::kTelemetryPort);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("cannot listen on the telemetry port: ") + std::strerror(err));
  }
  thread_ = std::thread([this] { serve(); });
}

TelemetryListener::~TelemetryListener() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<TelemetryListener::Message> TelemetryListener::messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

void TelemetryListener::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A whole message is 1024 bytes and the sender closes after it; read to the end.
    Message m;
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 50) <= 0) continue;
      char chunk[2048];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    ::close(conn);
    m.bytes = bytes.size();
    m.text = bytes.substr(0, bytes.find('\0'));
    std::lock_guard<std::mutex> hold(lock_);
    messages_.push_back(m);
  }
}

}  // namespace e2e
