/*
 * Turns the command line into one checked ReceiverSettings, or into an exit status and at most one
 * line to print. The option parser checks each value alone and writes most of them straight into
 * the settings. The rules between options come after it, in check_mqtt and at the end of
 * receiver_settings, because they need every option to have been read. The first rule broken ends
 * the work, and no half-filled settings reach the caller.
 */
#include "receiver_settings.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>

#include "metrics.h"
#include "mqtt_settings.h"
#include "state_folder.h"
#include "telemetry_message.h"
#include "tls_context.h"

namespace receiver {

namespace {

// Status 1 with a line for the caller to print. Errors the option parser finds itself do not pass
// here: it prints its own text, so they go back with an empty line.
SettingsOutcome refused(const std::string& why) { return {std::nullopt, 1, why}; }

// Everything the MQTT options need, checked before anything connects; "" or why not.
std::string check_mqtt(const std::string& url, const std::string& password_file,
                       ReceiverSettings* s) {
  // Shared by the broker URL and the password: each call puts its reason here.
  std::string error;
  const auto broker = mqtt::parse_broker_url(url, &error);
  if (!broker) return error;
  s->mqtt.broker = *broker;
  if (s->board.empty()) return "--mqtt needs --board";
  if (const std::string why = mqtt::check_board_id(s->board); !why.empty()) return why;
  if (s->mqtt.user.size() > mqtt::kMaxCredentialBytes)
    return "--mqtt-user is longer than " + std::to_string(mqtt::kMaxCredentialBytes) + " bytes";
  // No password and no error means that none was given, which is allowed and becomes an empty
  // password below. Only a reason in error stops the start.
  const auto password = mqtt::read_password(password_file, mqtt::kPasswordVariable, &error);
  if (!password && !error.empty()) return error;
  s->mqtt.password = password.value_or("");
  // Both empty or both set passes; one without the other is refused.
  if (s->mqtt.certfile.empty() != s->mqtt.keyfile.empty())
    return "--mqtt-cert and --mqtt-key go together";
  // The key file needs no place in this sum: the check above has made sure that it is set only
  // when the certificate is.
  if (!s->mqtt.broker.tls && !(s->mqtt.cafile + s->mqtt.capath + s->mqtt.certfile).empty())
    return "the TLS options need an mqtts:// URL";
  // Every TLS file now, before anything starts: readable, PEM, the key matching its certificate.
  if (s->mqtt.broker.tls) {
    const std::string why =
        mqtt::check_tls_files({s->mqtt.cafile, s->mqtt.capath, s->mqtt.certfile, s->mqtt.keyfile});
    if (!why.empty()) return why;
  }
  // Board gate-3 connects as tripline-receiver-gate-3. An MQTT broker closes the older connection
  // when a second client comes with the same id, so two receivers running at once need different
  // board names.
  s->mqtt.client_id = "tripline-receiver-" + s->board;
  // One option sets both: with --mqtt-keepalive 30 a connection attempt also gets 30 seconds.
  s->mqtt.connect_timeout_s = s->mqtt.keepalive_s;
  // Only MQTT gets a default folder. Without it an empty data_dir stays empty, which means that
  // nothing is kept.
  if (s->data_dir.empty()) {
    const auto state = plumbing::tripline_state_folder();
    if (!state)
      return "--mqtt needs --data-dir: neither XDG_STATE_HOME nor HOME is an absolute path";
    s->data_dir = *state + "/receiver";
  }
  s->mqtt_enabled = true;
  return "";
}

}  // namespace

// Order matters here: the settings' defaults, the options bound to them, the parse, then the rules
// between options.
SettingsOutcome receiver_settings(const std::vector<std::string>& args) {
  CLI::App app{"Receives tripline's telemetry: one " + std::to_string(protocol::kMessageSize) +
                   "-byte message per connection, four per report\n"
                   "(fps, current, count, info). Prints one line per report:\n"
                   "  TIME fps=F current=C count=N total=T\n"
                   "where total is the running sum of count, and on exit one line:\n"
                   "  summary: reports=R crossings=T skipped=S\n"
                   "Malformed, short or out-of-order messages are reported on stderr and skipped.",
               "tripline-receiver"};
  // The options below hold references to these fields, and capture_default_str reads the value a
  // field has at that moment for --help, so a default has to be in place before its option is
  // added.
  ReceiverSettings s;
  app.add_option("--port", s.port, std::string("TCP port on ") + protocol::kReceiverAddress)
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--csv", s.csv_path,
                 "append each report to this CSV file (time,fps,current,count,total)");
  app.add_option("--jsonl", s.jsonl_path, "append each report to this file as a JSON line");
  // 0 passes the check as "no limit"; -1 is refused by the parser.
  app.add_option("--reports", s.reports_wanted, "exit after this many reports (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", s.timeout_s,
                 "exit after this many seconds (0: no limit); with --reports, "
                 "exit status 2 if fewer reports arrived")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--verbose", s.verbose, "also print every message on stderr");
  // These three are not settings yet: the URL and the address are still to be taken apart and the
  // password file to be read. Left empty, they count as not given.
  std::string mqtt_url, metrics_at, password_file;
  app.add_option(
      "--mqtt", mqtt_url,
      "publish each report to this MQTT broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)");
  app.add_option("--board", s.board,
                 "this board's name in the MQTT topics tripline/<board>/...; needed with --mqtt");
  app.add_option("--mqtt-user", s.mqtt.user, "MQTT user name");
  app.add_option(
      "--mqtt-password-file", password_file,
      std::string("file whose first line is the MQTT password (else the environment variable ") +
          mqtt::kPasswordVariable + ")");
  app.add_option("--mqtt-cafile", s.mqtt.cafile,
                 "TLS: the broker's CA certificate (PEM); default: the system's CAs");
  app.add_option("--mqtt-capath", s.mqtt.capath, "TLS: a folder of CA certificates");
  app.add_option("--mqtt-cert", s.mqtt.certfile,
                 "TLS: this client's certificate (PEM), with --mqtt-key");
  app.add_option("--mqtt-key", s.mqtt.keyfile, "TLS: this client's private key (PEM)");
  app.add_option("--mqtt-keepalive", s.mqtt.keepalive_s,
                 "seconds: how long a connection attempt may take, and the MQTT keepalive (a "
                 "broker that stops answering is noticed within twice that)")
      ->capture_default_str()
      ->check(CLI::Range(5, 3600));
  app.add_option(
      "--data-dir", s.data_dir,
      "folder of the state file (running total, sequence number) and the MQTT outbox; "
      "default with --mqtt: $XDG_STATE_HOME/tripline/receiver or ~/.local/state/tripline/receiver");
  // At least 1, so an outbox that could hold no report at all cannot be asked for.
  app.add_option("--outbox-max", s.outbox_max,
                 "most reports the outbox keeps while the broker is away; "
                 "beyond it the oldest is dropped, with a line saying so")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t(1), std::size_t(100000000)));
  app.add_option("--audit-socket", s.audit_socket,
                 "take tripline-audit's windows on this Unix socket; kept in DATA-DIR/audit and, "
                 "with --mqtt, published on tripline/<board>/audit");
  app.add_option("--metrics", metrics_at,
                 "serve Prometheus metrics on http://ADDRESS:PORT/metrics, e.g. 127.0.0.1:9101");
  // The pointers borrow the strings of args, which outlives the parse, so nothing is copied. The
  // first one is the program's name, which the parser does not take for an option.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(int(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // --help arrives here too, as CLI11 throws for it. app.exit prints the help or the error and
    // gives the status to leave with, 0 for help, so error stays empty and nothing is printed
    // twice.
    return {std::nullopt, app.exit(e), ""};
  }

  // Without --mqtt, an option that only MQTT uses is refused rather than ignored. The keepalive
  // has a default that is not empty, so its value cannot tell whether it was given; the parser's
  // count can.
  if (!mqtt_url.empty()) {
    if (const std::string why = check_mqtt(mqtt_url, password_file, &s); !why.empty())
      return refused(why);
  } else if (!s.board.empty() || !s.mqtt.user.empty() || !password_file.empty() ||
             !s.mqtt.cafile.empty() || !s.mqtt.capath.empty() || !s.mqtt.certfile.empty() ||
             !s.mqtt.keyfile.empty() || app.count("--mqtt-keepalive") > 0) {
    return refused("the MQTT options need --mqtt");
  }
  // Without --metrics the port stays 0, which means no metrics server.
  if (!metrics_at.empty()) {
    if (const std::string why =
            parse_listen_address(metrics_at, &s.metrics_address, &s.metrics_port);
        !why.empty())
      return refused(why);
  }
  return {s, 0, ""};
}

}  // namespace receiver
