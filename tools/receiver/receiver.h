// The receiver at work: the telemetry listener, the ledger, the MQTT uplink, the metrics and the
// report outputs, tied together by one loop that polls the telemetry port, its connections and
// the broker's socket at once, so that neither a slow peer nor an absent broker holds up
// tripline's messages. Made from checked settings (receiver_settings.h).
#pragma once

#include <signal.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "audit_listener.h"
#include "ledger.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "receiver_settings.h"
#include "report_outputs.h"
#include "telemetry_listener.h"
#include "uplink.h"

namespace receiver {

class Receiver {
 public:
  using Log = std::function<void(const std::string&)>;
  // Opens everything in turn (data folder, state, outbox, metrics, files, the port); throws
  // std::runtime_error with one line at the first that fails.
  Receiver(const ReceiverSettings& settings, Log log);
  ~Receiver();
  // Takes reports until stop is set, the reports wanted came or the time-out passed, then prints
  // the summary line. The exit status: 0, or 2 when the time-out came before the reports wanted.
  int run(const volatile sig_atomic_t& stop);

 private:
  std::unique_ptr<Uplink> start_uplink();
  void take(const protocol::Report& report);
  void handle(const TelemetryListener::Event& event);
  void publish_metrics();
  std::string take_audit(protocol::AuditRecord record);

  const ReceiverSettings settings_;
  Log log_;
  Ledger ledger_;
  // The audit's windows: a ledger of their own (own seqs, own outbox, in data_dir/audit), so the
  // reports' files stay as they were.
  std::unique_ptr<Ledger> audit_ledger_;
  std::unique_ptr<AuditListener> audit_listener_;
  // The newest window taken (its time and counts): the same window sent again, its answer lost,
  // is not taken twice.
  // The windows taken last, newest at the back: a round whose answers the audit did not get in
  // time comes again, oldest first, and each of its windows is known here.
  std::deque<protocol::AuditRecord> recent_audits_;
  void remember_audit(protocol::AuditRecord record);
  std::unique_ptr<mqtt::MqttLibrary> mqtt_library_;
  std::unique_ptr<Uplink> uplink_;
  std::unique_ptr<MetricsServer> metrics_;
  MetricsSnapshot snapshot_;
  int64_t last_report_ms_ = 0;
  int64_t metrics_at_ms_ = 0;
  ReportOutputs outputs_;
  TelemetryListener listener_;
  long reports_ = 0, skipped_ = 0;
};

}  // namespace receiver
