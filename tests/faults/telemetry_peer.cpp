#include "telemetry_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace faults {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TelemetryPeer::TelemetryPeer(Kind kind)
    : kind_(kind), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int fd = listener_.fd();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = testsupport::loopback_address(kTelemetryPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind the telemetry port: " +
                             std::string(std::strerror(errno)));
  if (kind == Kind::kRefusing) return;
  if (::listen(fd, kind == Kind::kNeverAccepting ? 0 : 16) != 0)
    throw std::runtime_error("cannot listen on the telemetry port: " +
                             std::string(std::strerror(errno)));
  if (kind == Kind::kNeverAccepting) {
    // Fill the accept queue ourselves, so that tripline's connections find it full.
    if (!testsupport::fill_accept_queue(kTelemetryPort, 3, &fillers_))
      throw std::runtime_error("the telemetry port's accept queue did not fill");
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

TelemetryPeer::~TelemetryPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TelemetryPeer::texts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return texts_;
}

std::vector<std::size_t> TelemetryPeer::sizes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sizes_;
}

std::size_t TelemetryPeer::held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}

void TelemetryPeer::serve() {
  auto next_byte = Clock::now();
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      Connection c(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.open() && kind_ == Kind::kResetting) {
        c.reset();
      } else if (c.open() && (kind_ == Kind::kNeverReading || kind_ == Kind::kOneByteASecond)) {
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(std::move(c));
      } else if (c.open()) {
        read_message(c.fd());
      }
    }
    if (kind_ == Kind::kOneByteASecond && Clock::now() >= next_byte) {
      next_byte += 1s;
      std::lock_guard<std::mutex> hold(lock_);
      for (const Connection& c : held_) {
        char byte;
        ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
      }
    }
  }
}

void TelemetryPeer::read_message(int fd) {
  std::string bytes;
  const auto deadline = Clock::now() + testsupport::scaled(3s);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[2048];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  std::lock_guard<std::mutex> hold(lock_);
  texts_.push_back(bytes.substr(0, bytes.find('\0')));
  sizes_.push_back(bytes.size());
}

}  // namespace faults
