/*
 * Runs tripline-console as a child of the demo and judges by its port whether it came up. Port 0
 * means no console is wanted, and on each failure handled here child_ ends up empty.
 */
#include "console_child.h"

#include <chrono>
#include <thread>

#include "ports.h"
#include "say.h"

namespace demo {

using namespace std::chrono_literals;

void ConsoleChild::start(const Plan& p, int port) {
  if (port == 0) return;
  const std::string address = "127.0.0.1";
  // Must come before the start: a taken port is later read as the sign that the console listens,
  // and a foreign listener would pass for it.
  if (port_taken(address, uint16_t(port))) {
    say("no console: port " + std::to_string(port) + " is taken (--console-port N picks another)");
    return;
  }
  child_ = std::make_unique<plumbing::Child>(
      "tripline-console",
      std::vector<std::string>{
          p.bin("tripline-console"), "--listen", address, "--port", std::to_string(port), "--boxes",
          p.boxes_shm, "--captures", p.in_out("captures"), "--reports", p.in_out("reports.jsonl"),
          "--state", p.in_out("console-lines.json"), "--left", std::to_string(p.summary.left),
          "--right", std::to_string(p.summary.right)},
      std::map<std::string, std::string>{}, p.in_out("console.log"));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (child_->running() && !port_taken(address, uint16_t(port)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The loop also ends on the child's death or after 3 s, so both conditions are tested again.
  if (!child_->running() || !port_taken(address, uint16_t(port))) {
    say("the console did not start (see " + p.in_out("console.log") +
        "); the run goes on without it");
    child_.reset();
    return;
  }
  say("open http://" + address + ":" + std::to_string(port) + " to watch and move the lines");
}

void ConsoleChild::stop() {
  if (child_) child_->stop();
  // Leaves nothing to stop, so a second call does nothing.
  child_.reset();
}

}  // namespace demo
