// How the demo waits: polling a condition, giving up at a time-out or when Ctrl-C was pressed
// more often than the caller allows, and doing the demo's chores (showing what the receiver
// printed) at every poll.
#pragma once

#include <chrono>
#include <functional>

namespace demo {

// Counts SIGINT, SIGTERM and SIGHUP from now on, instead of ending the demo: it stops what it
// started first.
void count_interrupts();
int interrupts();

class Waiter {
 public:
  explicit Waiter(std::function<void()> each_poll = [] {}) : each_poll_(std::move(each_poll)) {}
  // Polls pred until it holds (true), the timeout passes, or more than `patience` interrupts
  // have come (false).
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             int patience = 0) const;
  // One pause between two polls.
  void pause(std::chrono::milliseconds length) const;

 private:
  std::function<void()> each_poll_;
};

}  // namespace demo
