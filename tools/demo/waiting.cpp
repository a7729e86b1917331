/*
 * Polls a condition with a pause of 50 ms between tries until it holds, the deadline passes or too
 * many signals have come. The signal handler only raises a process-wide counter, which a wait
 * compares with its own patience.
 */
#include "waiting.h"

#include <signal.h>

#include <thread>

namespace demo {

namespace {
volatile sig_atomic_t interrupt_count = 0;
void on_signal(int) { interrupt_count = interrupt_count + 1; }
}  // namespace

void count_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int interrupts() { return interrupt_count; }

bool Waiter::until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                   int patience) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The counter is never reset, so interrupts from before this call use up patience too; with
    // patience 0 a single one ends the wait.
    if (interrupts() > patience || std::chrono::steady_clock::now() >= deadline) return false;
    pause(std::chrono::milliseconds(50));
  }
  return true;
}

void Waiter::pause(std::chrono::milliseconds length) const {
  std::this_thread::sleep_for(length);
  each_poll_();
}

}  // namespace demo
