// tripline-fleet: the far side of the receivers' MQTT reports. Subscribes to tripline/+/reports,
// drops repeated reports by board and seq, prints one line per report taken and keeps per-board
// totals, optionally written whole to a JSON file after each one; see --help.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "atomic_file.h"
#include "fleet_logic.h"
#include "mqtt_client.h"
#include "mqtt_settings.h"
#include "report_record.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-fleet: %s\n", why.c_str());
  std::exit(1);
}
void warn(const std::string& what) { std::fprintf(stderr, "tripline-fleet: %s\n", what.c_str()); }

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "Subscribes to tripline/+/reports and prints one line per report taken:\n"
      "  board=B seq=N fps=F current=C count=N total=T latency_ms=L at_ms=A\n"
      "(L: milliseconds from the receiver's time stamp; A: arrival, ms since the Unix epoch)\n"
      "Repeats (seq not above the board's last) are dropped; on exit one line per board:\n"
      "  board=B seq=N total=T reports=R duplicates=D gaps=G",
      "tripline-fleet"};
  std::string url, output, password_file;
  mqtt::MqttOptions mqtt;
  mqtt.client_id = "tripline-fleet";
  long reports_wanted = 0;
  double timeout_s = 0;
  bool quiet = false;
  app.add_option("--mqtt", url, "the broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
      ->required();
  app.add_option("--client-id", mqtt.client_id,
                 "MQTT client id; the broker keeps this client's reports while it is away")
      ->capture_default_str();
  app.add_option("--mqtt-user", mqtt.user, "MQTT user name");
  app.add_option(
      "--mqtt-password-file", password_file,
      std::string("file whose first line is the password (else ") + mqtt::kPasswordVariable + ")");
  app.add_option("--mqtt-cafile", mqtt.cafile, "TLS: the broker's CA certificate (PEM)");
  app.add_option("--output", output,
                 "write the per-board totals as JSON to this file, whole, after each report");
  app.add_option("--reports", reports_wanted, "exit after this many reports taken (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option(
         "--timeout", timeout_s,
         "exit after this many seconds (0: no limit); with --reports, status 2 if fewer came")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--quiet", quiet, "no line per report");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  const auto broker = mqtt::parse_broker_url(url, &error);
  if (!broker) fail(error);
  mqtt.broker = *broker;
  if (mqtt.client_id.empty() || mqtt.client_id.size() > 128)
    fail("--client-id must be 1 to 128 characters");
  const auto password = mqtt::read_password(password_file, mqtt::kPasswordVariable, &error);
  if (!password && !error.empty()) fail(error);
  mqtt.password = password.value_or("");
  // A session kept by the broker: reports published while the fleet reconnects wait for it.
  mqtt.clean_session = false;

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  mqtt::MqttLibrary library;
  fleet::Fleet fleet;
  long taken = 0;
  std::unique_ptr<mqtt::MqttClient> client;
  mqtt::MqttClient* current = nullptr;
  mqtt::MqttClient::Callbacks callbacks;
  callbacks.connected = [&] {
    warn("connected to " + mqtt.broker.host + ":" + std::to_string(mqtt.broker.port));
    if (const std::string why = current->subscribe(mqtt::kAllReportsTopic); !why.empty()) warn(why);
  };
  callbacks.message = [&](const std::string& topic, const std::string& payload) {
    const std::string board = mqtt::board_of_topic(topic);
    std::string why;
    auto report = protocol::parse_report_message(payload, &why);
    if (board.empty() || !report || report->board != board) {
      warn("message on " + topic +
           " skipped: " + (report ? "board does not match the topic" : why));
      return;
    }
    if (fleet.add(*report) == fleet::Fleet::Outcome::duplicate) return;
    ++taken;
    if (!quiet) {
      const int64_t now = unix_ms_now();
      std::printf(
          "board=%s seq=%llu fps=%d current=%d count=%d total=%lld latency_ms=%lld at_ms=%lld\n",
          board.c_str(), static_cast<unsigned long long>(report->seq), report->fps, report->current,
          report->count, static_cast<long long>(report->total),
          static_cast<long long>(now - report->time_ms), static_cast<long long>(now));
    }
    if (!output.empty()) {
      if (const std::string e = plumbing::write_file_atomically(output, fleet.totals_json() + "\n");
          !e.empty())
        warn(e);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  std::string last_problem;
  int status = 0;
  while (!stop_requested && (reports_wanted == 0 || taken < reports_wanted)) {
    if (timeout_s > 0 && std::chrono::steady_clock::now() >= deadline) {
      if (reports_wanted > 0) {
        warn("timed out with " + std::to_string(taken) + " of " + std::to_string(reports_wanted) +
             " reports");
        status = 2;
      }
      break;
    }
    if (!client) {
      try {
        client = std::make_unique<mqtt::MqttClient>(mqtt, callbacks);
      } catch (const std::exception& e) {
        fail(e.what());
      }
      current = client.get();
      error = client->connect();
    } else {
      error = client->run(100);
    }
    if (!error.empty()) {
      if (error != last_problem) warn(error + "; retrying every 1 s");
      last_problem = error;
      client.reset();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    last_problem.clear();
  }
  if (client) client->disconnect();
  for (const auto& [name, b] : fleet.boards()) {
    std::printf("board=%s seq=%llu total=%lld reports=%lld duplicates=%lld gaps=%lld\n",
                name.c_str(), static_cast<unsigned long long>(b.last_seq),
                static_cast<long long>(b.total), static_cast<long long>(b.reports),
                static_cast<long long>(b.duplicates), static_cast<long long>(b.gaps));
  }
  return status;
}
