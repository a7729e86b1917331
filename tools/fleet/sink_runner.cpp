/*
 * Connects the command line, the PostgreSQL sink and the metrics server. Settings are filled by
 * add_sink_options() and must pass check_sink_settings() before a SinkRunner is built from them.
 * The runner forwards flushes and broker events to its PgSink, keeps the two figures the sink does
 * not know in extra_, and has publish() merge both into one snapshot for the metrics server.
 */
#include "sink_runner.h"

#include "metrics.h"
#include "mqtt_settings.h"
#include "sink_metrics.h"

namespace fleet {

// The options write straight into *s when the command line is parsed, so s must live until then.
void add_sink_options(CLI::App* app, SinkSettings* s) {
  app->add_option("--postgres", s->postgres,
                  "store each report as a row of PostgreSQL, e.g. "
                  "postgresql://HOST/DB?user=U or postgresql:///DB?host=/run/postgresql; the "
                  "password does not belong in it: libpq reads PGPASSWORD or ~/.pgpass");
  app->add_option("--share", s->share,
                  "subscribe as one of the group GROUP ($share/GROUP/tripline/+/reports): the "
                  "sinks of one group split the reports between them; each needs its own "
                  "--client-id");
  app->add_option("--batch", s->batch_rows, "with --postgres: reports in one transaction, at most")
      ->check(CLI::Range(std::size_t(1), std::size_t(100000)))
      ->capture_default_str();
  app->add_option("--linger-ms", s->linger_ms,
                  "with --postgres: the longest a report waits for its batch to fill")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  app->add_option("--metrics", s->metrics,
                  "with --postgres: serve Prometheus metrics on http://ADDRESS:PORT/metrics");
}

std::string check_sink_settings(const SinkSettings& s) {
  // The group name becomes one level of the subscription topic, where '/' would split it and '+'
  // and '#' are wildcards.
  if (!s.share.empty() && s.share.find_first_of("/+#") != std::string::npos)
    return "--share must not hold '/', '+' or '#'";
  if (s.postgres.empty() && !s.metrics.empty()) return "--metrics needs --postgres";
  if (!s.metrics.empty()) {
    std::string address;
    int port = 0;
    // Parsed just for the error; the constructor parses the address again to use it.
    if (const std::string why = receiver::parse_listen_address(s.metrics, &address, &port);
        !why.empty())
      return why;
  }
  return s.postgres.empty() ? "" : PgSink::check_url(s.postgres);
}

std::string reports_subscription(const SinkSettings& s) {
  const std::string topic = mqtt::kAllReportsTopic;
  return s.share.empty() ? topic : "$share/" + s.share + "/" + topic;
}

SinkRunner::SinkRunner(const SinkSettings& s, PgSink::Warn warn)
    : sink_({s.postgres, s.batch_rows, s.linger_ms}, std::move(warn)) {
  if (!s.metrics.empty()) {
    std::string address;
    int port = 0;
    // The result is ignored because check_sink_settings() has already reported a bad address.
    receiver::parse_listen_address(s.metrics, &address, &port);
    metrics_ = std::make_unique<SinkMetricsServer>(address, port);
  }
  // Gives the metrics server its first snapshot before anything has been flushed.
  publish();
}

SinkRunner::~SinkRunner() = default;

void SinkRunner::refused() {
  ++extra_.messages_refused;
  publish();
}

void SinkRunner::flush(bool force) {
  // Copied as numbers because stats() returns a reference, which would already show the new values
  // after the flush.
  const uint64_t batches = sink_.stats().batches, failures = sink_.stats().batch_failures;
  sink_.flush(force);
  if (sink_.stats().batches != batches || sink_.stats().batch_failures != failures ||
      !sink_.ready())
    publish();
}

int SinkRunner::poll_ms(int longest) const {
  const int due = sink_.ms_until_due();
  // A due time of -1 means nothing waits and gives longest. With longest at 1000, a batch due in
  // 15 ms gives 15.
  return due >= 0 && due < longest ? due : longest;
}

void SinkRunner::connection_lost() {
  // Unacknowledged, so the broker has them still and delivers them again.
  sink_.forget_pending();
  // Called after the queue is emptied, so the snapshot it publishes shows no pending rows.
  broker_connected(false);
}

void SinkRunner::broker_connected(bool connected) {
  extra_.broker_connected = connected;
  publish();
}

void SinkRunner::publish() {
  if (!metrics_) return;
  // A copy, so filling in the runner's own figures leaves the sink's statistics unchanged.
  SinkStats s = sink_.stats();
  s.messages_refused = extra_.messages_refused;
  s.broker_connected = extra_.broker_connected;
  metrics_->update(s);
}

}  // namespace fleet
