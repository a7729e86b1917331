// The receiver's Prometheus metrics: a snapshot of counters and gauges, its text in the
// exposition format (version 0.0.4), and a small HTTP server that serves it on /metrics. With a
// board name (--board) every series carries it as the label board="...".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace receiver {

struct MetricsSnapshot {
  std::string board;      // "" without --board: no label
  int64_t crossings = 0;  // running total, so it survives restarts through the state file
  int32_t fps = 0;
  int32_t current = 0;
  int64_t reports = 0;
  std::map<std::string, int64_t> rejected;  // by reason: short, long, malformed, out_of_order
  double seconds_since_last_report = 0;     // since start while no report has come
  int64_t outbox_reports = 0;
  bool broker_connected = false;
  bool mqtt_enabled = false;
  uint64_t reports_published = 0;     // publishes sent, repeats among them
  uint64_t reports_acknowledged = 0;  // reports the broker took
  uint64_t reports_dropped = 0;       // dropped by a full outbox
  uint64_t last_seq = 0;              // of the newest report taken (0: none yet)
  // The live audit, with --audit-socket.
  bool audit_enabled = false;
  int64_t reference_crossings = 0;      // the reference tracker's, across restarts
  int64_t audit_windows = 0;            // windows taken since the receiver started
  std::optional<double> capture_ratio;  // of the last window; none while unknown
  int64_t audit_outbox = 0;             // windows waiting for the broker
};

// The reason label of a rejected message, from the receiver's parse error or assembler warning.
std::string rejection_reason(const std::string& why);

std::string metrics_text(const MetricsSnapshot& snapshot);

// Serves metrics_text on http://ADDRESS:PORT/metrics from a thread of its own.
class MetricsServer {
 public:
  // Throws std::runtime_error with one line when it cannot listen.
  MetricsServer(const std::string& address, int port);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // The receiver's loop publishes a new snapshot after every change; last_report_age is
  // computed at scrape time from the steady clock.
  void update(const MetricsSnapshot& snapshot, int64_t last_report_steady_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The steady clock in milliseconds, the time base of update().
int64_t steady_now_ms();

// "127.0.0.1:9101" into address and port; "" when valid, else why.
std::string parse_listen_address(const std::string& text, std::string* address, int* port);

}  // namespace receiver
