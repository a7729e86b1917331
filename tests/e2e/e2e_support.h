// What the end-to-end tests share: one run's own names on the emulated board, a telemetry
// receiver that keeps every raw message, and a control client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "descriptor.h"
#include "loopback.h"
#include "process.h"

namespace e2e {

// Its own frame exchange, box channel and capture folder, so runs never meet; removed at the end.
struct BoardRun : testsupport::BoardRun {
  BoardRun() : testsupport::BoardRun("e2e") {}
};

// Lines of tripline's own log (its standard output; the emulation's "board:" lines and anything
// else on standard error are left out), without their "\r".
std::vector<std::string> log_lines(const std::string& path);

// A receiver on the telemetry port that keeps each connection's bytes as they came.
class TelemetryListener {
 public:
  struct Message {
    std::size_t bytes = 0;  // all bytes of the connection
    std::string text;       // up to the first zero byte
  };
  TelemetryListener();  // listening once constructed; throws if the port cannot be had
  ~TelemetryListener();
  std::vector<Message> messages() const;

 private:
  void serve();
  plumbing::Fd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::thread thread_;
};

// Sends text as one control command to the control port, retrying the connection until timeout.
inline bool send_control(const std::string& text, std::chrono::milliseconds timeout) {
  return testsupport::send_command(text, timeout).sent;
}

}  // namespace e2e
