// Telemetry receivers on tripline's receiver address that misbehave in one way each for as long
// as they live, in the test's own process: the fault suites' far side of the telemetry wire.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"

namespace faults {

class TelemetryPeer {
 public:
  enum class Kind {
    kRefusing,        // the port is bound but nothing listens: connections are refused
    kResetting,       // accepts and resets every connection at once
    kNeverReading,    // accepts and keeps every connection open without reading it
    kOneByteASecond,  // accepts, keeps every connection and reads one byte a second of each
    kNeverAccepting,  // listens with a full backlog and never accepts
    kWorking,         // reads each message whole
  };

  // Throws std::runtime_error when the port cannot be had.
  explicit TelemetryPeer(Kind kind);
  ~TelemetryPeer();
  TelemetryPeer(const TelemetryPeer&) = delete;
  TelemetryPeer& operator=(const TelemetryPeer&) = delete;

  // What a working peer read: each message's text up to its zero byte, and its whole size.
  std::vector<std::string> texts() const;
  std::vector<std::size_t> sizes() const;
  // Connections a never-reading or slow peer holds open.
  std::size_t held() const;

 private:
  void serve();
  void read_message(int fd);

  Kind kind_;
  Connection listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> fillers_;
  mutable std::mutex lock_;
  std::vector<Connection> held_;
  std::vector<std::string> texts_;
  std::vector<std::size_t> sizes_;
};

}  // namespace faults
