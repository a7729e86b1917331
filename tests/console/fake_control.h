// A stand-in for tripline's control port on a free loopback port, for the console's tests: keeps
// the text of each connection, and can go away and come back on the same port.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace consoletest {

class FakeControl {
 public:
  FakeControl() { open(0); }
  ~FakeControl() { close(); }
  void open(uint16_t port) {
    fd_ = testsupport::listen_loopback(port, 8, &port_);
    ASSERT_TRUE(fd_.valid()) << "cannot listen on port " << port;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        plumbing::Fd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buffer[1024];
        const ssize_t n = recv(c.get(), buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace_back(buffer, n > 0 ? std::size_t(n) : 0);
      }
    });
  }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(texts_);
  }

 private:
  plumbing::Fd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::thread thread_;
};

}  // namespace consoletest
