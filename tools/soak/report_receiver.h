// The soak's telemetry receiver: a thread that groups tripline's messages into reports and notes,
// for each report, the frame that tripline released last while it was sending it: the report's
// own pass, since the frame loop waits for its four messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "descriptor.h"
#include "shared_memory.h"

namespace soak {

// Which frame tripline released last, from the exchange's release mark; 0 until the exchange is
// there and valid.
class ReleaseMark {
 public:
  explicit ReleaseMark(std::string shm) : shm_(std::move(shm)) {}
  uint64_t sequence();

 private:
  std::string shm_;
  protocol::SharedMapping mapping_;
};

class ReportReceiver {
 public:
  // Listens on the telemetry port at once; throws std::runtime_error when the port cannot be had.
  explicit ReportReceiver(ReleaseMark& mark);
  ~ReportReceiver();
  ReportReceiver(const ReportReceiver&) = delete;
  ReportReceiver& operator=(const ReportReceiver&) = delete;

  struct Totals {
    int reports = 0, broken = 0;
    long crossings = 0;
    uint64_t frames_at_last_report = 0;
  };
  Totals totals() const;

 private:
  void serve();

  plumbing::Fd listener_;
  ReleaseMark& mark_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  Totals totals_;
  std::thread thread_;
};

}  // namespace soak
