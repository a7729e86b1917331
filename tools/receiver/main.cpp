// tripline-receiver: listens for tripline's telemetry on its receiver address and port
// (protocol/endpoints.h) and prints one line per report; see --help.
// Its parts (outbox, state file, MQTT uplink, metrics) are receiver_core; this file is the
// options and the one poll loop that ties them to the telemetry port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "descriptor.h"
#include "endpoints.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "outbox.h"
#include "report_message.h"
#include "state_file.h"
#include "telemetry_message.h"
#include "uplink.h"

namespace {

using Clock = std::chrono::steady_clock;

// A sender that stalls mid-message cannot hold up the next one for longer than this.
constexpr int kReadTimeoutMs = 2000;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

using plumbing::Fd;

void fail(const std::string& why) {
  std::fprintf(stderr, "tripline-receiver: %s\n", why.c_str());
  std::exit(1);
}

void warn(const std::string& what) {
  std::fprintf(stderr, "tripline-receiver: %s\n", what.c_str());
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("cannot create a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    fail(std::string("cannot listen on ") + protocol::kReceiverAddress + ":" +
         std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

// Reads until kMessageSize bytes, the end of the stream or the read time-out.
std::string read_message(int fd) {
  std::string bytes;
  char chunk[protocol::kMessageSize];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (bytes.size() < protocol::kMessageSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = recv(fd, chunk, protocol::kMessageSize - bytes.size(), 0);
    if (n <= 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  return bytes;
}

// Appends whole lines with one write each, so a reader never sees half a line.
class LineFile {
 public:
  LineFile() = default;
  LineFile(const std::string& path, const std::string& header) : path_(path) {
    fd_ = Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd_.get() < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (!header.empty() && fstat(fd_.get(), &st) == 0 && st.st_size == 0) append(header);
  }
  bool open_() const { return fd_.get() >= 0; }
  void append(const std::string& line) {
    const std::string whole = line + "\n";
    if (write(fd_.get(), whole.data(), whole.size()) != ssize_t(whole.size())) {
      warn("cannot append to " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  std::string path_;
  Fd fd_;
};

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A week of reports at one every ten seconds.
constexpr std::size_t kDefaultOutboxReports = 7 * 24 * 360;
constexpr const char* kPasswordVariable = "TRIPLINE_MQTT_PASSWORD";

std::string default_data_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::string(state) + "/tripline/receiver";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/state/tripline/receiver";
  return "tripline-receiver-data";
}

void make_dirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot create " + part + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{"Receives tripline's telemetry: one " + std::to_string(protocol::kMessageSize) +
                   "-byte message per connection, four per report\n"
                   "(fps, current, count, info). Prints one line per report:\n"
                   "  TIME fps=F current=C count=N total=T\n"
                   "where total is the running sum of count, and on exit one line:\n"
                   "  summary: reports=R crossings=T skipped=S\n"
                   "Malformed, short or out-of-order messages are reported on stderr and skipped.",
               "tripline-receiver"};
  int port = protocol::kTelemetryPort;
  std::string csv_path, jsonl_path;
  long reports_wanted = 0;
  double timeout_s = 0;
  bool verbose = false;
  app.add_option("--port", port, std::string("TCP port on ") + protocol::kReceiverAddress)
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--csv", csv_path,
                 "append each report to this CSV file (time,fps,current,count,total)");
  app.add_option("--jsonl", jsonl_path, "append each report to this file as a JSON line");
  app.add_option("--reports", reports_wanted, "exit after this many reports (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", timeout_s,
                 "exit after this many seconds (0: no limit); with --reports, "
                 "exit status 2 if fewer reports arrived")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--verbose", verbose, "also print every message on stderr");
  std::string mqtt_url, board, data_dir, metrics_at;
  receiver::MqttOptions mqtt;
  std::string password_file;
  std::size_t outbox_max = kDefaultOutboxReports;
  app.add_option(
      "--mqtt", mqtt_url,
      "publish each report to this MQTT broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)");
  app.add_option("--board", board,
                 "this board's name in the MQTT topics tripline/<board>/...; needed with --mqtt");
  app.add_option("--mqtt-user", mqtt.user, "MQTT user name");
  app.add_option(
      "--mqtt-password-file", password_file,
      std::string("file whose first line is the MQTT password (else the environment variable ") +
          kPasswordVariable + ")");
  app.add_option("--mqtt-cafile", mqtt.cafile,
                 "TLS: the broker's CA certificate (PEM); default: the system's CAs");
  app.add_option("--mqtt-capath", mqtt.capath, "TLS: a folder of CA certificates");
  app.add_option("--mqtt-cert", mqtt.certfile,
                 "TLS: this client's certificate (PEM), with --mqtt-key");
  app.add_option("--mqtt-key", mqtt.keyfile, "TLS: this client's private key (PEM)");
  app.add_option(
      "--data-dir", data_dir,
      "folder of the state file (running total, sequence number) and the MQTT outbox; "
      "default with --mqtt: $XDG_STATE_HOME/tripline/receiver or ~/.local/state/tripline/receiver");
  app.add_option("--outbox-max", outbox_max,
                 "most reports the outbox keeps while the broker is away; "
                 "beyond it the oldest is dropped, with a line saying so")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t(1), std::size_t(100000000)));
  app.add_option("--metrics", metrics_at,
                 "serve Prometheus metrics on http://ADDRESS:PORT/metrics, e.g. 127.0.0.1:9101");
  CLI11_PARSE(app, argc, argv);

  // Everything the new options need is checked before anything is opened.
  if (!mqtt_url.empty()) {
    std::string error;
    const auto broker = receiver::parse_broker_url(mqtt_url, &error);
    if (!broker) fail(error);
    mqtt.broker = *broker;
    if (board.empty()) fail("--mqtt needs --board");
    if (const std::string why = receiver::check_board_id(board); !why.empty()) fail(why);
    if (mqtt.user.size() > receiver::kMaxCredentialBytes)
      fail("--mqtt-user is longer than " + std::to_string(receiver::kMaxCredentialBytes) +
           " bytes");
    const auto password = receiver::read_password(password_file, kPasswordVariable, &error);
    if (!password && !error.empty()) fail(error);
    mqtt.password = password.value_or("");
    if (mqtt.certfile.empty() != mqtt.keyfile.empty())
      fail("--mqtt-cert and --mqtt-key go together");
    if (!mqtt.broker.tls && !(mqtt.cafile + mqtt.capath + mqtt.certfile).empty())
      fail("the TLS options need an mqtts:// URL");
    for (const std::string* file : {&mqtt.cafile, &mqtt.certfile, &mqtt.keyfile}) {
      if (!file->empty() && access(file->c_str(), R_OK) != 0)
        fail("cannot read " + *file + ": " + std::strerror(errno));
    }
    mqtt.client_id = "tripline-receiver-" + board;
    if (data_dir.empty()) data_dir = default_data_dir();
  } else if (!board.empty() || !mqtt.user.empty() || !password_file.empty() ||
             !mqtt.cafile.empty() || !mqtt.capath.empty() || !mqtt.certfile.empty() ||
             !mqtt.keyfile.empty()) {
    fail("the MQTT options need --mqtt");
  }
  std::string metrics_address;
  int metrics_port = 0;
  if (!metrics_at.empty()) {
    if (const std::string why =
            receiver::parse_listen_address(metrics_at, &metrics_address, &metrics_port);
        !why.empty())
      fail(why);
  }

  // The running total and the sequence number survive restarts when there is a data folder.
  receiver::State state;
  std::string state_path;
  if (!data_dir.empty()) {
    make_dirs(data_dir);
    state_path = data_dir + "/state";
    std::string error;
    const auto loaded = receiver::load_state(state_path, &error);
    if (!loaded) fail(error);
    state = *loaded;
  }
  std::unique_ptr<receiver::Outbox> outbox;
  std::unique_ptr<receiver::MqttLibrary> mqtt_library;
  std::unique_ptr<receiver::Uplink> uplink;
  bool state_saved = true;
  auto save_state = [&] {
    if (state_path.empty()) return;
    const std::string error = receiver::save_state(state_path, state);
    if (!error.empty() && state_saved)
      warn("cannot save the state: " + error + "; trying again with the next report");
    if (error.empty() && !state_saved) warn("state saved again to " + state_path);
    state_saved = error.empty();
  };
  if (!mqtt_url.empty()) {
    std::vector<std::string> warnings;
    try {
      outbox = std::make_unique<receiver::Outbox>(data_dir + "/outbox", outbox_max, state.acked,
                                                  &warnings);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    for (const std::string& line : warnings) warn(line);
    // A sequence number is never given twice, even when the state file lagged behind the outbox.
    if (outbox->last_seq() >= state.next_seq) {
      // The state file missed the last reports (a full disk, then a crash): their running total is
      // in the newest record.
      if (outbox->size() > 0 && outbox->records().back().seq == outbox->last_seq()) {
        if (const auto last =
                receiver::parse_report_json(outbox->records().back().payload, nullptr))
          state.total = last->total;
      }
      state.next_seq = outbox->last_seq() + 1;
      warn("the state file was behind the outbox; continuing from seq " +
           std::to_string(state.next_seq) + ", total " + std::to_string(state.total));
    }
    mqtt_library = std::make_unique<receiver::MqttLibrary>();
    try {
      receiver::MqttClient probe(mqtt, {});  // refuses unusable TLS files now, with one line
    } catch (const std::exception& e) {
      fail(e.what());
    }
    uplink = std::make_unique<receiver::Uplink>(
        mqtt, board, outbox.get(), [](const std::string& line) { warn(line); },
        [&](uint64_t seq) {
          state.acked = seq;
          save_state();
        });
  }
  std::unique_ptr<receiver::MetricsServer> metrics;
  receiver::MetricsSnapshot snapshot;
  snapshot.mqtt_enabled = bool(uplink);
  snapshot.crossings = state.total;
  if (!metrics_at.empty()) {
    try {
      metrics = std::make_unique<receiver::MetricsServer>(metrics_address, metrics_port);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  int64_t last_report_ms = 0;
  auto publish_metrics = [&] {
    if (!metrics) return;
    snapshot.crossings = state.total;
    snapshot.outbox_reports = outbox ? int64_t(outbox->size()) : 0;
    snapshot.broker_connected = uplink && uplink->connected();
    metrics->update(snapshot, last_report_ms);
  };
  publish_metrics();

  LineFile csv, jsonl;
  if (!csv_path.empty()) csv = LineFile(csv_path, "time,fps,current,count,total");
  if (!jsonl_path.empty()) jsonl = LineFile(jsonl_path, "");
  const Fd listener(listen_on(port));

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  protocol::ReportAssembler assembler;
  long reports = 0, skipped = 0;
  int64_t& total = state.total;
  int status = 0;
  while (!stop_requested && (reports_wanted == 0 || reports < reports_wanted)) {
    if (timeout_s > 0 && Clock::now() >= deadline) {
      if (reports_wanted > 0) {
        warn("timed out after " + std::to_string(timeout_s) + " s with " + std::to_string(reports) +
             " of " + std::to_string(reports_wanted) + " reports");
        status = 2;
      }
      break;
    }
    pollfd p{listener.get(), POLLIN, 0};
    if (uplink) {
      uplink->tick(0);  // never waits: a telemetry connection is taken within the poll below
      publish_metrics();
    }
    if (poll(&p, 1, uplink ? 20 : 100) <= 0) continue;
    const Fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    const std::string bytes = read_message(connection.get());
    const protocol::Parsed parsed = protocol::parse_message(bytes.data(), bytes.size());
    if (!parsed.message) {
      warn(parsed.error + "; skipped");
      ++skipped;
      ++snapshot.rejected[receiver::rejection_reason(parsed.error)];
      publish_metrics();
      continue;
    }
    const protocol::Message& m = *parsed.message;
    if (verbose) warn("message: " + protocol::message_text(m));
    const protocol::ReportAssembler::Step step = assembler.add(m);
    if (!step.warning.empty()) {
      warn(step.warning);
      ++skipped;
      ++snapshot.rejected[receiver::rejection_reason(step.warning)];
      publish_metrics();
    }
    if (!step.report) continue;
    const protocol::Report& r = *step.report;
    ++reports;
    total += r.count;
    const uint64_t seq = state.next_seq++;
    save_state();
    if (outbox) {
      receiver::FleetReport fleet{board, seq, unix_ms_now(), r.fps, r.current, r.count, total};
      const std::size_t before = outbox->size();
      for (const std::string& line : outbox->append({seq, receiver::report_json(fleet)}))
        warn(line);
      if (outbox->size() == before) uplink->oldest_dropped();
      uplink->tick(0);  // publish at once
    }
    snapshot.fps = r.fps;
    snapshot.current = r.current;
    snapshot.reports = reports;
    last_report_ms = receiver::steady_now_ms();
    publish_metrics();
    const std::string time = local_time_now();
    std::printf("%s fps=%d current=%d count=%d total=%lld\n", time.c_str(), r.fps, r.current,
                r.count, static_cast<long long>(total));
    if (csv.open_()) {
      csv.append(time + "," + std::to_string(r.fps) + "," + std::to_string(r.current) + "," +
                 std::to_string(r.count) + "," + std::to_string(total));
    }
    if (jsonl.open_()) {
      jsonl.append(nlohmann::json{
          {"time", time},
          {"fps", r.fps},
          {"current", r.current},
          {"count", r.count},
          {"total",
           total}}.dump());
    }
  }
  if (uplink) uplink->shut_down(1000);
  std::printf("summary: reports=%ld crossings=%lld skipped=%ld\n", reports,
              static_cast<long long>(total), skipped);
  return status;
}
