// tripline-fleet's options for the PostgreSQL sink and shared subscriptions, and the sink as
// the fleet's loop drives it: reports handed over as they arrive, the batch committed when due,
// the broker's acknowledgements held until then, and the metrics kept current.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

#include "pg_sink.h"

namespace fleet {

struct SinkSettings {
  std::string postgres;  // "": no sink
  std::string share;     // "": a subscription of this client alone
  std::string metrics;   // ADDRESS:PORT, "": none
  std::size_t batch_rows = 500;
  int linger_ms = 20;
};

void add_sink_options(CLI::App* app, SinkSettings* settings);
// "" when the settings can work, else why (one line).
std::string check_sink_settings(const SinkSettings& settings);
// tripline/+/reports, or $share/GROUP/tripline/+/reports.
std::string reports_subscription(const SinkSettings& settings);

class SinkMetricsServer;

class SinkRunner {
 public:
  // Throws std::runtime_error with one line when the metrics cannot listen.
  SinkRunner(const SinkSettings& settings, PgSink::Warn warn);
  ~SinkRunner();
  void take(const protocol::ReportRecord& report) { sink_.add(report); }
  void refused();
  bool ready() const { return sink_.ready(); }
  // Commits what is due; force: whatever waits (once, at the end).
  void flush(bool force = false);
  // A poll time-out no longer than the wait for the next commit.
  int poll_ms(int longest) const;
  void connection_lost();
  void broker_connected(bool connected);

 private:
  void publish();
  PgSink sink_;
  SinkStats extra_;  // what the sink itself does not count
  std::unique_ptr<SinkMetricsServer> metrics_;
};

}  // namespace fleet
