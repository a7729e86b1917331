// A stand-in for tripline's control port on a free loopback port, for the console's tests: keeps
// the text of each connection, carries a command out before it closes the connection as tripline
// does (on_command), can hold the connection open instead (a tripline slow to take it), and can
// go away and come back on the same port.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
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
        const std::string text(buffer, n > 0 ? std::size_t(n) : 0);
        std::function<void(const std::string&)> act;
        std::chrono::milliseconds hold{0};
        {
          std::lock_guard<std::mutex> lock(mutex_);
          texts_.push_back(text);
          act = on_command_;
          hold = hold_;
        }
        if (act) act(text);
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
      }
    });
  }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
  }
  uint16_t port() const { return port_; }
  void on_command(std::function<void(const std::string&)> act) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_command_ = std::move(act);
  }
  void hold(std::chrono::milliseconds during) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = during;
  }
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
  std::function<void(const std::string&)> on_command_;
  std::chrono::milliseconds hold_{0};
  std::thread thread_;
};

}  // namespace consoletest
