// The PostgreSQL sink's Prometheus metrics (exposition format 0.0.4), served on /metrics from a
// thread of its own, as the receiver serves its own (tools/receiver/metrics.h).
#pragma once

#include <memory>
#include <string>

#include "sink_stats.h"

namespace fleet {

std::string sink_metrics_text(const SinkStats& stats);

class SinkMetricsServer {
 public:
  // Throws std::runtime_error with one line when it cannot listen.
  SinkMetricsServer(const std::string& address, int port);
  ~SinkMetricsServer();
  SinkMetricsServer(const SinkMetricsServer&) = delete;
  SinkMetricsServer& operator=(const SinkMetricsServer&) = delete;
  void update(const SinkStats& stats);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fleet
