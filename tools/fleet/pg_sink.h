// tripline-fleet's PostgreSQL sink: reports collected into batches, each batch one transaction
// of INSERT ... ON CONFLICT DO NOTHING on (board, seq) through a prepared statement, so a report
// delivered twice is stored once and no board name is ever part of SQL text. The caller holds
// the broker's acknowledgements until ready() (mqtt_client.h, hold_acks): what the broker
// forgets is committed, and what is not committed the broker delivers again.
//
// The database being away is not fatal: the batch waits, a new connection is tried every second
// (the schema checked on each, fleet_schema.h), and the batch is committed once it is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_record.h"
#include "sink_stats.h"

struct pg_conn;

namespace fleet {

struct PgSinkOptions {
  std::string url;               // libpq's URL or key=value string; the password stays out of it
  std::size_t batch_rows = 500;  // a batch this full is committed at once
  int linger_ms = 20;            // else when its oldest report has waited this long
};

class PgSink {
 public:
  using Warn = std::function<void(const std::string&)>;
  PgSink(PgSinkOptions options, Warn warn);
  ~PgSink();
  PgSink(const PgSink&) = delete;
  PgSink& operator=(const PgSink&) = delete;

  // "" when libpq can read the URL, else why (without the URL, which may hold a password).
  static std::string check_url(const std::string& url);
  // "" when the report can be stored, else why not (a time stamp no timestamptz holds).
  static std::string check_report(const protocol::ReportRecord& report);

  void add(const protocol::ReportRecord& report);
  // Commits the batch when it is due (full, old enough, or force); true when nothing waits.
  // With nothing waiting it connects, if it is not connected, at most once a second.
  bool flush(bool force = false);
  // True when every report taken is committed.
  bool ready() const { return pending_.empty(); }
  // Milliseconds until flush() is due, -1 when nothing waits.
  int ms_until_due() const;
  // The connection to the broker ended: what waits will be delivered again.
  void forget_pending();
  const SinkStats& stats() const { return stats_; }

 private:
  bool connect();
  bool commit();
  void disconnect();
  void problem(const std::string& what);

  PgSinkOptions options_;
  Warn warn_;
  pg_conn* conn_ = nullptr;
  std::vector<protocol::ReportRecord> pending_;
  std::chrono::steady_clock::time_point oldest_{};
  std::chrono::steady_clock::time_point retry_at_{};
  std::string last_problem_;
  SinkStats stats_;
};

}  // namespace fleet
