/*
 * Reads tripline's log and receives its telemetry for the end-to-end tests. The listener takes
 * connections one at a time on its own thread and stores each as one message when the peer closes,
 * the deadline passes or the listener stops. Tests copy the list through messages() while it
 * grows, so a mutex guards it.
 */
#include "e2e_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "log_line.h"

namespace e2e {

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

TelemetryListener::TelemetryListener()
    : fd_(testsupport::listen_loopback(testsupport::kTelemetryPort, 16)) {
  if (!fd_.valid())
    throw std::runtime_error(std::string("cannot listen on the telemetry port: ") +
                             std::strerror(errno));
  // Started last: serve() uses the socket at once, and a throw above leaves no thread to join.
  thread_ = std::thread([this] { serve(); });
}

TelemetryListener::~TelemetryListener() {
  // Set before the join, or serve() would never return; its 50 ms polls make it notice soon.
  stop_ = true;
  thread_.join();
}

std::vector<TelemetryListener::Message> TelemetryListener::messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

void TelemetryListener::serve() {
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const plumbing::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    // A whole message is 1024 bytes and the sender closes after it; read to the end.
    Message m;
    std::string bytes;
    // Limits how long one silent peer can hold up the next; bytes received by then are still
    // stored.
    const auto deadline =
        std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(5));
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd c{conn.get(), POLLIN, 0};
      if (::poll(&c, 1, 50) <= 0) continue;
      char chunk[2048];
      const ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    m.bytes = bytes.size();
    // Without a zero byte, find gives npos and the text is everything received.
    m.text = bytes.substr(0, bytes.find('\0'));
    std::lock_guard<std::mutex> hold(lock_);
    messages_.push_back(m);
  }
}

}  // namespace e2e
