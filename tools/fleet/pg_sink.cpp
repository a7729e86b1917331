/*
 * Queues reports in memory and writes them to PostgreSQL over one blocking libpq connection,
 * driven by the caller's calls to flush(). add() queues, flush() decides whether to act, connect()
 * opens the session, updates the schema and prepares the insert, and commit() sends the queue as
 * one transaction. flush() empties the queue only after commit() has returned true, so a failed
 * batch is retried with the same rows. A failure sets retry_at_, which flush() and ms_until_due()
 * both respect. Nothing here takes a lock, so calls on one PgSink must not overlap.
 */
#include "pg_sink.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "fleet_schema.h"

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInsert = "tripline_insert_report";
// The parameter order must match the values array in commit(). $3 is milliseconds since the epoch:
// 1500 becomes 1970-01-01 00:00:01.5 UTC. A conflict is not an error, it just inserts no row,
// which is how commit() tells new rows from repeated ones.
constexpr const char* kInsertSql =
    "INSERT INTO reports (board, seq, time, fps, current, count, total) "
    "VALUES ($1, $2, timestamptz 'epoch' + $3 * interval '1 millisecond', $4, $5, $6, $7) "
    "ON CONFLICT (board, seq) DO NOTHING";
// Any constant: the key of the advisory lock under which the schema is brought up to date.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7207015532)";
// The last millisecond of the year 9999 (the text form of timestamptz ends there).
constexpr int64_t kLastTimeMs = 253402300799999;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message without its trailing line break.
std::string message_of(pg_conn* conn) {
  // Copied into a string because libpq owns the message and frees it with the connection; callers
  // build their text before disconnect().
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto line = text.find('\n');
  return line == std::string::npos ? text : text.substr(0, line);
}

// "" when the command did what was asked, else why.
std::string run(pg_conn* conn, const char* sql) {
  // A null result counts as a fatal error. PGRES_TUPLES_OK is accepted as well because the
  // advisory lock is taken by a SELECT, which returns a row.
  const Result r(PQexec(conn, sql));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : message_of(conn);
}

}  // namespace

void SinkStats::add_commit(double seconds) {
  commit_seconds_sum += seconds;
  // Counts the commit in the first bucket whose bound it does not exceed, and in that one alone;
  // sink_metrics_text() does the adding up. This relies on the bounds being in ascending order.
  for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
    if (seconds <= kCommitBuckets[i]) {
      ++commit_buckets[i];
      return;
    }
  }
  ++commits_slower;
}

PgSink::PgSink(PgSinkOptions options, Warn warn)
    : options_(std::move(options)), warn_(std::move(warn)) {}

PgSink::~PgSink() { disconnect(); }

std::string PgSink::check_url(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (!parsed) {
    // The text is copied before PQfreemem releases libpq's buffer.
    std::string why = error ? error : "out of memory";
    PQfreemem(error);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "--postgres cannot be read: " + why;
  }
  std::string why;
  // libpq lists its known options, ended by a null keyword; those the URL does not set may have a
  // null val, hence the test before it is read.
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val && *o->val)
      why = "--postgres must not hold the password: give it in PGPASSWORD or ~/.pgpass";
  }
  PQconninfoFree(parsed);
  return why;
}

std::string PgSink::check_report(const protocol::ReportRecord& report) {
  if (report.time_ms < 0 || report.time_ms > kLastTimeMs) return "its time stamp is out of range";
  // seq is unsigned here but must fit a signed 64-bit integer: 9223372036854775807 passes, one
  // more is refused.
  if (report.seq > uint64_t(INT64_MAX)) return "its seq is out of range";
  return "";
}

void PgSink::problem(const std::string& what) {
  // A database that stays away says so once, not every second.
  if (what != last_problem_) warn_(what);
  last_problem_ = what;
}

void PgSink::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  stats_.database_up = false;
}

bool PgSink::connect() {
  // The URL's own settings win over these defaults (later keywords override, dbname expands).
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "tripline-fleet", options_.url.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  // The server's notices ("relation already exists, skipping") are not the operator's business.
  if (conn_)
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  // The status is checked even when there is a pointer, since libpq returns a connection object
  // for a failed attempt too, and that object must still be finished by disconnect().
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    problem("cannot reach PostgreSQL: " + message_of(conn_) + "; retrying every 1 s");
    disconnect();
    return false;
  }
  // The schema, brought to this sink's version in one transaction.
  std::string why = run(conn_, "BEGIN");
  // Taken before the version is read, so that two sinks starting together do not both run the same
  // steps. The lock belongs to the transaction and ends with its commit or rollback.
  if (why.empty()) why = run(conn_, kSchemaLock);
  if (why.empty())
    why = run(conn_, "CREATE TABLE IF NOT EXISTS tripline_schema (version integer NOT NULL)");
  int version = 0;
  if (why.empty()) {
    // An empty version table gives 0, so a new database runs the steps from the first.
    const Result r(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM tripline_schema"));
    if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1)
      version = std::atoi(PQgetvalue(r.get(), 0, 0));
    else
      why = message_of(conn_);
  }
  if (why.empty() && version > schema_version())
    why = "the database's schema is version " + std::to_string(version) +
          ", newer than this tripline-fleet's " + std::to_string(schema_version());
  // Step v takes the schema from version v to v + 1. From version 2 to 4 it runs steps 2 and 3,
  // then records 4 in the same transaction, so a failure midway leaves both the tables and the
  // recorded version as they were.
  for (int v = version; why.empty() && v < schema_version(); ++v) {
    why = run(conn_, schema_steps()[std::size_t(v)].c_str());
    if (why.empty() && v + 1 == schema_version()) {
      const std::string set = "DELETE FROM tripline_schema; INSERT INTO tripline_schema VALUES (" +
                              std::to_string(schema_version()) + ")";
      why = run(conn_, set.c_str());
    }
  }
  if (why.empty()) why = run(conn_, "COMMIT");
  if (why.empty()) {
    // Prepared statements belong to a session, so this is repeated for a new connection. It comes
    // after the schema steps because the server looks up the reports table while preparing.
    const Result r(PQprepare(conn_, kInsert, kInsertSql, 7, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) why = message_of(conn_);
  }
  if (!why.empty()) {
    problem("PostgreSQL schema: " + why + "; retrying every 1 s");
    // Closing the connection also makes the server roll back a transaction left open by a failed
    // step.
    disconnect();
    return false;
  }
  if (!last_problem_.empty()) warn_("PostgreSQL is back");
  last_problem_.clear();
  stats_.database_up = true;
  return true;
}

void PgSink::add(const protocol::ReportRecord& report) {
  // Only the first report of a batch starts the linger clock; later ones do not extend the wait.
  if (pending_.empty()) oldest_ = Clock::now();
  pending_.push_back(report);
  stats_.pending_rows = pending_.size();
}

int PgSink::ms_until_due() const {
  if (pending_.empty()) return -1;
  // The later of the two times counts: with 5 ms of linger left but 800 ms until the next retry,
  // the answer is 800. A time already past gives 0, not a negative number that would read as
  // nothing waiting.
  const auto due = std::max(oldest_ + std::chrono::milliseconds(options_.linger_ms), retry_at_);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  return int(std::max<int64_t>(0, left.count()));
}

void PgSink::forget_pending() {
  pending_.clear();
  stats_.pending_rows = 0;
}

bool PgSink::flush(bool force) {
  const auto now = Clock::now();
  if (pending_.empty()) {
    // Connected ahead of the first report: the schema is there, and a database that cannot be
    // reached is said at start.
    if (!conn_ && now >= retry_at_ && !connect()) retry_at_ = now + std::chrono::seconds(1);
    return true;
  }
  // Tested before force, so even a forced flush waits out the pause after a failure.
  if (now < retry_at_) return false;
  if (!force && pending_.size() < options_.batch_rows &&
      now < oldest_ + std::chrono::milliseconds(options_.linger_ms))
    return false;
  if (!conn_ && !connect()) {
    // The clock is read again because connect() can block for seconds, and the pause counts from
    // its end.
    retry_at_ = Clock::now() + std::chrono::seconds(1);
    return false;
  }
  if (!commit()) {
    ++stats_.batch_failures;
    // A connection that broke is made anew; a transaction that failed on a sound one is rolled
    // back and tried again, as the same rows.
    if (PQstatus(conn_) != CONNECTION_OK) {
      disconnect();
    } else {
      run(conn_, "ROLLBACK");
    }
    retry_at_ = Clock::now() + std::chrono::seconds(1);
    return false;
  }
  // If the connection broke after the server committed but before its answer came, the batch is
  // sent again; the conflict clause then skips the rows already there.
  forget_pending();
  return true;
}

bool PgSink::commit() {
  const auto started = Clock::now();
  if (const std::string why = run(conn_, "BEGIN"); !why.empty()) {
    problem("PostgreSQL: " + why);
    return false;
  }
  uint64_t written = 0;
  for (const protocol::ReportRecord& r : pending_) {
    // These strings must outlive the PQexecPrepared call, since values holds bare pointers into
    // them.
    const std::string seq = std::to_string(r.seq), time = std::to_string(r.time_ms),
                      fps = std::to_string(r.fps), current = std::to_string(r.current),
                      count = std::to_string(r.count), total = std::to_string(r.total);
    const char* values[] = {r.board.c_str(), seq.c_str(),   time.c_str(), fps.c_str(),
                            current.c_str(), count.c_str(), total.c_str()};
    const Result result(PQexecPrepared(conn_, kInsert, 7, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      problem("PostgreSQL: " + message_of(conn_));
      // Returning here keeps COMMIT from being sent in an aborted transaction, where PostgreSQL
      // would roll back yet report the command as successful.
      return false;
    }
    // PQcmdTuples gives "1" for an inserted row and "0" for one skipped by the conflict clause.
    written += std::string(PQcmdTuples(result.get())) == "1" ? 1 : 0;
  }
  if (const std::string why = run(conn_, "COMMIT"); !why.empty()) {
    problem("PostgreSQL: " + why);
    return false;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stats_.add_commit(seconds);
  ++stats_.batches;
  stats_.rows_written += written;
  // Counted after COMMIT, so failed attempts add nothing. Of 500 reports with 480 inserted, 20
  // count as present.
  stats_.rows_present += pending_.size() - written;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Needs a non-empty batch, which flush() ensures. The maximum is searched for because reports
  // need not arrive in time order.
  int64_t newest = pending_.front().time_ms;
  for (const protocol::ReportRecord& r : pending_) newest = std::max(newest, r.time_ms);
  stats_.lag_seconds = double(now_ms - newest) / 1000.0;
  // Reached with a problem still noted when a batch failed on a connection that stayed up; after a
  // reconnect, connect() has already announced the recovery.
  if (!last_problem_.empty()) warn_("PostgreSQL is back");
  last_problem_.clear();
  return true;
}

}  // namespace fleet
