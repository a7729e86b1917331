#include "receiver.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace receiver {

namespace {

using Clock = std::chrono::steady_clock;

// The loop wakes at least this often to see a stop request or the time-out.
constexpr int kLoopWakeMs = 100;
// Metrics are refreshed at least this often while nothing is taken (a backlog draining).
constexpr int64_t kMetricsEveryMs = 200;

Ledger::Options ledger_options(const ReceiverSettings& s) {
  return {s.data_dir, s.mqtt_enabled, s.outbox_max, nullptr};
}

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Receiver::Receiver(const ReceiverSettings& settings, Log log)
    : settings_(settings),
      log_(std::move(log)),
      ledger_(ledger_options(settings_), log_),
      mqtt_library_(settings_.mqtt_enabled ? std::make_unique<mqtt::MqttLibrary>() : nullptr),
      uplink_(start_uplink()),
      metrics_(settings_.metrics_port != 0 ? std::make_unique<MetricsServer>(
                                                 settings_.metrics_address, settings_.metrics_port)
                                           : nullptr),
      outputs_(settings_.csv_path, settings_.jsonl_path, log_),
      listener_(settings_.port) {
  snapshot_.board = settings_.board;
  snapshot_.mqtt_enabled = bool(uplink_);
  publish_metrics();
}

Receiver::~Receiver() = default;

std::unique_ptr<Uplink> Receiver::start_uplink() {
  if (!settings_.mqtt_enabled) return nullptr;
  return std::make_unique<Uplink>(settings_.mqtt, settings_.board, &ledger_, log_);
}

void Receiver::publish_metrics() {
  metrics_at_ms_ = steady_now_ms();
  if (!metrics_) return;
  snapshot_.crossings = ledger_.state().total;
  snapshot_.last_seq = ledger_.state().next_seq - 1;
  if (const Outbox* outbox = ledger_.outbox()) {
    snapshot_.outbox_reports = int64_t(outbox->size());
    snapshot_.reports_dropped = outbox->dropped();
  }
  if (uplink_) {
    snapshot_.broker_connected = uplink_->connected();
    snapshot_.reports_published = uplink_->counters().published;
    snapshot_.reports_acknowledged = uplink_->counters().acknowledged;
  }
  metrics_->update(snapshot_, last_report_ms_);
}

void Receiver::handle(const TelemetryListener::Event& event) {
  if (event.message && settings_.verbose)
    log_("message: " + protocol::message_text(*event.message));
  if (!event.line.empty()) log_(event.line);
  if (!event.problem.empty()) {
    ++skipped_;
    ++snapshot_.rejected[rejection_reason(event.problem)];
  }
  if (event.report) take(*event.report);
}

void Receiver::take(const protocol::Report& report) {
  ++reports_;
  const Ledger::Taken taken = ledger_.take(report, settings_.board, unix_ms_now());
  if (uplink_) uplink_->publish_now();
  snapshot_.fps = report.fps;
  snapshot_.current = report.current;
  snapshot_.reports = reports_;
  last_report_ms_ = steady_now_ms();
  outputs_.write(taken.record);
}

int Receiver::run(const volatile sig_atomic_t& stop) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings_.timeout_s));
  int status = 0;
  std::vector<pollfd> fds;
  while (!stop && (settings_.reports_wanted == 0 || reports_ < settings_.reports_wanted)) {
    if (settings_.timeout_s > 0 && Clock::now() >= deadline) {
      if (settings_.reports_wanted > 0) {
        log_("timed out after " + std::to_string(settings_.timeout_s) + " s with " +
             std::to_string(reports_) + " of " + std::to_string(settings_.reports_wanted) +
             " reports");
        status = 2;
      }
      break;
    }
    fds.clear();
    listener_.watch(&fds);
    if (uplink_) uplink_->watch(&fds);
    int timeout = kLoopWakeMs;
    for (const int due : {listener_.ms_until_deadline(), uplink_ ? uplink_->ms_until_due() : -1})
      if (due >= 0) timeout = std::min(timeout, due);
    poll(fds.data(), fds.size(), timeout);
    // tripline's messages first: publishing never delays taking them.
    const long before = reports_ + skipped_;
    for (const TelemetryListener::Event& event : listener_.service()) handle(event);
    if (uplink_) uplink_->service(fds);
    if (reports_ + skipped_ != before || steady_now_ms() - metrics_at_ms_ >= kMetricsEveryMs)
      publish_metrics();
  }
  if (uplink_) uplink_->shut_down(1000);
  ledger_.flush();
  std::printf("summary: reports=%ld crossings=%lld skipped=%ld\n", reports_,
              static_cast<long long>(ledger_.state().total), skipped_);
  return status;
}

}  // namespace receiver
