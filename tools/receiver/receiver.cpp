#include "receiver.h"

#include <chrono>
#include <cstdio>

namespace receiver {

namespace {

using Clock = std::chrono::steady_clock;

Ledger::Options ledger_options(const ReceiverSettings& s) {
  return {s.data_dir, s.mqtt_enabled, s.outbox_max};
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
  snapshot_.mqtt_enabled = bool(uplink_);
  snapshot_.crossings = ledger_.state().total;
  publish_metrics();
}

Receiver::~Receiver() = default;

std::unique_ptr<Uplink> Receiver::start_uplink() {
  if (!settings_.mqtt_enabled) return nullptr;
  mqtt::MqttClient probe(settings_.mqtt, {});  // refuses unusable TLS files now, with one line
  return std::make_unique<Uplink>(settings_.mqtt, settings_.board, ledger_.outbox(), log_,
                                  [this](uint64_t seq) { ledger_.acknowledged(seq); });
}

void Receiver::publish_metrics() {
  if (!metrics_) return;
  snapshot_.crossings = ledger_.state().total;
  snapshot_.outbox_reports = ledger_.outbox() ? int64_t(ledger_.outbox()->size()) : 0;
  snapshot_.broker_connected = uplink_ && uplink_->connected();
  metrics_->update(snapshot_, last_report_ms_);
}

void Receiver::rejected(const std::string& problem) {
  ++skipped_;
  ++snapshot_.rejected[rejection_reason(problem)];
  publish_metrics();
}

void Receiver::take(const protocol::Report& report) {
  ++reports_;
  const Ledger::Taken taken = ledger_.take(report, settings_.board, unix_ms_now());
  if (uplink_) {
    if (taken.dropped_oldest) uplink_->oldest_dropped();
    uplink_->tick(0);  // publish at once
  }
  snapshot_.fps = report.fps;
  snapshot_.current = report.current;
  snapshot_.reports = reports_;
  last_report_ms_ = steady_now_ms();
  publish_metrics();
  outputs_.write(taken.record);
}

int Receiver::run(const volatile sig_atomic_t& stop) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings_.timeout_s));
  int status = 0;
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
    if (uplink_) {
      uplink_->tick(0);  // never waits: a telemetry connection is taken within the poll below
      publish_metrics();
    }
    const TelemetryListener::Event event = listener_.next(uplink_ ? 20 : 100);
    if (event.message && settings_.verbose)
      log_("message: " + protocol::message_text(*event.message));
    if (!event.problem.empty()) {
      log_(event.line);
      rejected(event.problem);
    }
    if (event.report) take(*event.report);
  }
  if (uplink_) uplink_->shut_down(1000);
  std::printf("summary: reports=%ld crossings=%lld skipped=%ld\n", reports_,
              static_cast<long long>(ledger_.state().total), skipped_);
  return status;
}

}  // namespace receiver
