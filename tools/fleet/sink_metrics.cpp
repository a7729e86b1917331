/*
 * Turns a SinkStats snapshot into Prometheus text and serves it over HTTP from a background
 * thread. The owner pushes whole snapshots through update(), and a request copies the latest one
 * under the same mutex before formatting it, so the sink itself is never touched from the server's
 * threads. The constructor binds the port before it starts the thread, and the destructor stops
 * the server and joins the thread before the shared state is destroyed.
 */
#include "sink_metrics.h"

#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fleet {

namespace {
// Appends one metric that has a single unlabelled sample. The value arrives already formatted, so
// integer counters keep all their digits: number() would print 1234567 as 1.23457e+06.
void series(std::string* out, const char* name, const char* type, const char* help,
            const std::string& value) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
          name + " " + value + "\n";
}
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}
}  // namespace

std::string sink_metrics_text(const SinkStats& s) {
  std::string out;
  series(&out, "tripline_sink_rows_written_total", "counter",
         "Reports that a commit added to the reports table.", std::to_string(s.rows_written));
  series(&out, "tripline_sink_rows_present_total", "counter",
         "Reports delivered again whose row a commit found there already.",
         std::to_string(s.rows_present));
  series(&out, "tripline_sink_batches_total", "counter", "Transactions committed.",
         std::to_string(s.batches));
  series(&out, "tripline_sink_batch_failures_total", "counter",
         "Transactions that failed and were tried again.", std::to_string(s.batch_failures));
  series(&out, "tripline_sink_messages_refused_total", "counter",
         "Messages that were no report of a valid board, acknowledged and dropped.",
         std::to_string(s.messages_refused));
  out +=
      "# HELP tripline_sink_commit_seconds Time of one batch's transaction, BEGIN to COMMIT.\n"
      "# TYPE tripline_sink_commit_seconds histogram\n";
  // Prometheus buckets are cumulative while SinkStats counts each commit once. Stored counts of 2,
  // 3 and 0 with 1 slower commit come out as 2, 5, 5 and, for +Inf, 6.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
    cumulative += s.commit_buckets[i];
    out += "tripline_sink_commit_seconds_bucket{le=\"" + number(kCommitBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  cumulative += s.commits_slower;
  out += "tripline_sink_commit_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  out += "tripline_sink_commit_seconds_sum " + number(s.commit_seconds_sum) + "\n";
  // The same total as the +Inf bucket, as the histogram format requires.
  out += "tripline_sink_commit_seconds_count " + std::to_string(cumulative) + "\n";
  series(&out, "tripline_sink_lag_seconds", "gauge",
         "From the newest report's time stamp to its commit, in the last batch.",
         number(s.lag_seconds));
  series(&out, "tripline_sink_pending_rows", "gauge",
         "Reports taken from the broker, not yet committed (unacknowledged).",
         std::to_string(s.pending_rows));
  series(&out, "tripline_sink_database_up", "gauge", "1 while connected to PostgreSQL.",
         s.database_up ? "1" : "0");
  series(&out, "tripline_sink_broker_connected", "gauge", "1 while connected to the broker.",
         s.broker_connected ? "1" : "0");
  return out;
}

// The mutex guards stats, which update() writes and the request handler reads on a worker thread.
struct SinkMetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  SinkStats stats;
};

SinkMetricsServer::SinkMetricsServer(const std::string& address, int port)
    : impl_(std::make_unique<Impl>()) {
  // Two workers, whatever the machine's cores: a scrape is a few kilobytes.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  impl_->server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    SinkStats s;
    {
      // Held for the copy alone, so formatting and sending a response do not make update() wait.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      s = impl_->stats;
    }
    response.set_content(sink_metrics_text(s), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Binding on the caller's thread lets a port already in use surface as an exception from the
  // constructor; on the server's thread it could not reach the caller.
  if (!impl_->server.bind_to_port(address, port))
    throw std::runtime_error("cannot listen for metrics on " + address + ":" +
                             std::to_string(port));
  // listen_after_bind() blocks until the server is stopped, hence the thread.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

SinkMetricsServer::~SinkMetricsServer() {
  // A stop before the thread's listen loop has begun would be missed, and the join would hang.
  for (int i = 0; i < 1000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  // The thread uses impl_, so it must have ended before the members are destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void SinkMetricsServer::update(const SinkStats& stats) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stats = stats;
}

}  // namespace fleet
