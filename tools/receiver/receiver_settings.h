// tripline-receiver's options, checked before anything is opened: what the receiver's units need
// to start (see --help for the options themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "endpoints.h"
#include "mqtt_client.h"

namespace receiver {

// A week of reports at one every ten seconds.
constexpr std::size_t kDefaultOutboxReports = 7 * 24 * 360;

struct ReceiverSettings {
  int port = protocol::kTelemetryPort;
  std::string csv_path;     // "": no CSV file
  std::string jsonl_path;   // "": no JSON-lines file
  long reports_wanted = 0;  // 0: no limit
  double timeout_s = 0;     // 0: no limit
  bool verbose = false;
  // MQTT: set with --mqtt. The board's name, the broker and the credentials (password and client
  // id filled in).
  bool mqtt_enabled = false;
  std::string board;
  mqtt::MqttOptions mqtt;
  // The state file and the outbox; "" without --mqtt and --data-dir (nothing kept).
  std::string data_dir;
  std::size_t outbox_max = kDefaultOutboxReports;
  // tripline-audit's windows (audit_listener.h) on this Unix socket; "": none. They are kept in
  // data_dir/audit, a ledger of their own, and with --mqtt published on tripline/<board>/audit.
  std::string audit_socket;
  // Prometheus metrics; port 0: none.
  std::string metrics_address;
  int metrics_port = 0;
};

struct SettingsOutcome {
  std::optional<ReceiverSettings> settings;
  // Without settings: the exit status (0 after --help), and the one line to print, "" when the
  // option parser printed its own.
  int exit_status = 0;
  std::string error;
};
// The options of argv (argv[0] is the program). Reads the password file or variable and checks
// that the TLS files are readable.
SettingsOutcome receiver_settings(const std::vector<std::string>& args);

}  // namespace receiver
