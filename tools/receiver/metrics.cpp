/*
 * Turns a snapshot of the receiver's counters into Prometheus text and serves it over HTTP from a
 * thread of its own. The receiver's loop hands over snapshots through update, and each scrape
 * copies the latest one, works out the age of the last report and formats the copy with
 * metrics_text. The mutex in Impl is what the two sides share, held just for the copying.
 * rejection_reason supplies label values for the rejected counts, and parse_listen_address checks
 * the option text that gives the server its address and port.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace receiver {

// The test is for a prefix: rfind with position 0 looks at the start of the text alone. A text
// starting with "short message" gives short; one that fits none of the three prefixes counts as
// out_of_order.
std::string rejection_reason(const std::string& why) {
  for (const char* reason : {"short", "long", "malformed"}) {
    if (why.rfind(std::string(reason) + " message", 0) == 0) return reason;
  }
  return "out_of_order";
}

namespace {
// HELP and TYPE come once per metric, before its samples, so a metric with several labelled series
// calls this once and series many times.
void metric(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}
}  // namespace

std::string metrics_text(const MetricsSnapshot& s) {
  // A board name is letters, digits, '.', '_' and '-' (mqtt_settings.h): nothing to escape.
  const std::string board = s.board.empty() ? "" : "board=\"" + s.board + "\"";
  // Joins the board label and the extra one with a comma and leaves the braces out when there is
  // neither. With board gate-1 and reason short, a count of 3 ends in
  // {board="gate-1",reason="short"} 3.
  auto series = [&](const char* name, const std::string& value, const std::string& label = "") {
    std::string labels = board;
    if (!label.empty()) labels += (labels.empty() ? "" : ",") + label;
    return std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  };
  std::string out;
  metric(&out, "tripline_crossings_total", "counter",
         "Objects counted crossing a line, across restarts.");
  out += series("tripline_crossings_total", std::to_string(s.crossings));
  metric(&out, "tripline_fps", "gauge", "Frame rate in the last report.");
  out += series("tripline_fps", std::to_string(s.fps));
  metric(&out, "tripline_current_detections", "gauge",
         "Objects detected in the last report's frame.");
  out += series("tripline_current_detections", std::to_string(s.current));
  metric(&out, "tripline_reports_received_total", "counter",
         "Whole reports received since the receiver started.");
  out += series("tripline_reports_received_total", std::to_string(s.reports));
  metric(&out, "tripline_messages_rejected_total", "counter",
         "Telemetry messages skipped, by reason.");
  // A copy, because the snapshot is const and the missing reasons are filled in with 0. emplace
  // leaves counts that are already there alone, so each reason has a series from the first scrape
  // and its first rejection shows as a rise from 0 to 1.
  std::map<std::string, int64_t> rejected = s.rejected;
  for (const char* reason : {"short", "long", "malformed", "out_of_order"})
    rejected.emplace(reason, 0);
  for (const auto& [reason, n] : rejected) {
    out +=
        series("tripline_messages_rejected_total", std::to_string(n), "reason=\"" + reason + "\"");
  }
  metric(&out, "tripline_seconds_since_last_report", "gauge",
         "Seconds since the last whole report (since the receiver started while none has come).");
  out += series("tripline_seconds_since_last_report", number(s.seconds_since_last_report));
  metric(&out, "tripline_last_seq", "gauge", "Sequence number of the newest report taken.");
  out += series("tripline_last_seq", std::to_string(s.last_seq));
  // Without MQTT these metrics are left out altogether, so zeros do not suggest a broker that is
  // down.
  if (s.mqtt_enabled) {
    metric(&out, "tripline_outbox_reports", "gauge",
           "Reports waiting for the broker's acknowledgement.");
    out += series("tripline_outbox_reports", std::to_string(s.outbox_reports));
    metric(&out, "tripline_broker_connected", "gauge", "1 while the MQTT broker connection is up.");
    out += series("tripline_broker_connected", s.broker_connected ? "1" : "0");
    metric(&out, "tripline_reports_published_total", "counter",
           "Reports published to the broker, repeats after a reconnect among them.");
    out += series("tripline_reports_published_total", std::to_string(s.reports_published));
    metric(&out, "tripline_reports_acknowledged_total", "counter",
           "Reports the broker acknowledged as taken.");
    out += series("tripline_reports_acknowledged_total", std::to_string(s.reports_acknowledged));
    metric(&out, "tripline_reports_dropped_total", "counter",
           "Reports dropped unpublished because the outbox was full.");
    out += series("tripline_reports_dropped_total", std::to_string(s.reports_dropped));
  }
  if (s.audit_enabled) {
    metric(&out, "tripline_reference_crossings_total", "counter",
           "Crossings the live audit's reference tracker found at the lines, across restarts.");
    out += series("tripline_reference_crossings_total", std::to_string(s.reference_crossings));
    metric(&out, "tripline_audit_windows_total", "counter",
           "Audit windows taken since the receiver started.");
    out += series("tripline_audit_windows_total", std::to_string(s.audit_windows));
    // No sample while unknown (no window yet, or the reference found nothing in the last one):
    // a made-up 0 or 1 would read as a fact.
    metric(&out, "tripline_capture_ratio", "gauge",
           "tripline's crossings over the reference's in the last audit window.");
    if (s.capture_ratio) out += series("tripline_capture_ratio", number(*s.capture_ratio));
    if (s.mqtt_enabled) {
      metric(&out, "tripline_audit_outbox_windows", "gauge",
             "Audit windows waiting for the broker's acknowledgement.");
      out += series("tripline_audit_outbox_windows", std::to_string(s.audit_outbox));
    }
  }
  return out;
}

// *address is written before it is checked and may have changed when an error comes back; *port is
// written on success alone.
std::string parse_listen_address(const std::string& text, std::string* address, int* port) {
  const auto colon = text.rfind(':');
  // The last colon splits the text, and one at the very start is refused because the address would
  // be empty.
  if (colon == std::string::npos || colon == 0)
    return "--metrics must be ADDRESS:PORT, e.g. 127.0.0.1:9101";
  *address = text.substr(0, colon);
  in_addr parsed{};
  // inet_pton takes dotted IPv4 only, so localhost:9101 and [::1]:9101 are both refused here.
  if (inet_pton(AF_INET, address->c_str(), &parsed) != 1)
    return "--metrics address \"" + *address + "\" is not an IPv4 address";
  const std::string p = text.substr(colon + 1);
  // Length and digits are checked before std::stoi, which therefore sees 99999 at most and can
  // neither throw nor overflow. Signs and spaces fail the digit test, 0 and 65536 the range.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) < 1 || std::stoi(p) > 65535) {
    return "--metrics port \"" + p + "\" is not from 1 to 65535";
  }
  *port = std::stoi(p);
  return "";
}

// mutex guards snapshot and last_report_ms, which the receiver's loop writes and the server's
// workers read.
struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  MetricsSnapshot snapshot;
  int64_t last_report_ms = 0;
};

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MetricsServer::MetricsServer(const std::string& address, int port)
    : impl_(std::make_unique<Impl>()) {
  // Until update brings the time of a report, the age counts from here.
  impl_->last_report_ms = steady_now_ms();
  // Two workers: a scrape is a few hundred bytes, and the thread count must not grow with the
  // machine's cores (the unit bounds the receiver's tasks).
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // The handler reads impl_ through this, so the destructor has to stop the server before impl_
  // goes.
  impl_->server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    MetricsSnapshot s;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      s = impl_->snapshot;
      // Replaces whatever age the snapshot carried, so the value keeps growing between updates:
      // 1500 ms since the last report prints as 1.500.
      s.seconds_since_last_report = double(steady_now_ms() - impl_->last_report_ms) / 1000.0;
    }
    response.set_content(metrics_text(s), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Binding here, not in the thread, lets a taken port reach the caller as an exception. No thread
  // runs yet at that point, so impl_ can be destroyed without a join.
  if (!impl_->server.bind_to_port(address, port)) {
    throw std::runtime_error("cannot listen for metrics on " + address + ":" +
                             std::to_string(port));
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
  // A stop before the thread's listen loop has begun would be missed, and the join would hang.
  for (int i = 0; i < 1000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // stop makes listen_after_bind return, which ends the thread; joining first would wait for good.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void MetricsServer::update(const MetricsSnapshot& snapshot, int64_t last_report_steady_ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->snapshot = snapshot;
  // A time of 0 or less means no new one: the earlier time stays, at first that of the start.
  if (last_report_steady_ms > 0) impl_->last_report_ms = last_report_steady_ms;
}

}  // namespace receiver
