// tripline-fleet: the far side of the receivers' MQTT reports. Subscribes to tripline/+/reports
// with a session the broker keeps, drops repeated reports by board and seq, keeps per-board
// totals and the seqs that never came (fleet_logic.h) in a state file that outlives it, prints
// one line per report taken and one per gap found, and optionally writes the totals whole to a
// JSON file; with --http, serves the fleet page (fleet_page.h); with --postgres each report is
// also a row of PostgreSQL (sink_runner.h); see --help.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "fleet_logic.h"
#include "fleet_page.h"
#include "mqtt_client.h"
#include "mqtt_settings.h"
#include "report_record.h"
#include "sink_runner.h"
#include "state_folder.h"
#include "tls_context.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handler only sets this flag and the main loop looks at it between turns, so a stop takes the
// normal way out: last flush, disconnect, save and summary.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// It never returns, so callers go on to use the value they have just checked. std::exit does not
// run the destructors of main's locals.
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

// Makes the folders above the last slash and not the file: "a/b/c.json" gives a and a/b. The
// search starts at 1 so that the slash of an absolute path is not taken for an empty name. Results
// are ignored because mkdir also fails for a folder that is already there.
void make_parents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

// The state of an earlier run; a file that cannot be trusted is set aside with one line.
fleet::Fleet load_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, as on a first run, gives an empty fleet without a warning.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  if (auto fleet = fleet::Fleet::from_state_json(text.str(), &why)) return *fleet;
  // The time in the name keeps damaged files of different runs apart. The file is moved away
  // because the next save writes to the same path.
  const std::string aside = path + ".bad-" + std::to_string(std::time(nullptr));
  std::rename(path.c_str(), aside.c_str());
  warn("state file " + path + " is damaged (" + why + "); set aside as " + aside +
       ", starting afresh");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Into a pipe or a file stdout would be fully buffered; with line buffering a reader gets each
  // report's line as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "Subscribes to tripline/+/reports and prints one line per report taken:\n"
      "  board=B seq=N fps=F current=C count=N total=T latency_ms=L at_ms=A\n"
      "(L: milliseconds from the receiver's time stamp; A: arrival, ms since the Unix epoch)\n"
      "and one line per gap, \"board B: seq X to Y missing (N reports)\". Repeats are dropped;\n"
      "a late report fills its gap. What it has seen is kept in --state across restarts.\n"
      "On exit one line per board:\n"
      "  board=B seq=N total=T reports=R duplicates=D gaps=G[ missing=X-Y,...]\n"
      "With --http, a page of every board (status, last report, today, gaps), trouble first.\n"
      "With --postgres every report is also a row of the table reports, each once, and a\n"
      "report is acknowledged to the broker only once its row is committed.",
      "tripline-fleet"};
  std::string url, output, password_file, state_path;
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
  app.add_option("--mqtt-cafile", mqtt.cafile,
                 "TLS: the broker's CA certificate (PEM); default: the system's CAs");
  app.add_option("--mqtt-capath", mqtt.capath, "TLS: a folder of CA certificates");
  app.add_option("--mqtt-cert", mqtt.certfile,
                 "TLS: this client's certificate (PEM), with --mqtt-key");
  app.add_option("--mqtt-key", mqtt.keyfile, "TLS: this client's private key (PEM)");
  app.add_option("--state", state_path,
                 "the file that keeps what was seen across restarts; default: "
                 "$XDG_STATE_HOME/tripline/fleet/CLIENT-ID.json or ~/.local/state/...");
  app.add_option("--output", output,
                 "write the per-board totals as JSON to this file, whole, after each report");
  app.add_option("--reports", reports_wanted, "exit after this many reports taken (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option(
         "--timeout", timeout_s,
         "exit after this many seconds (0: no limit); with --reports, status 2 if fewer came")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--quiet", quiet, "no line per report");
  fleet::PageOptions page_options;
  app.add_option("--http", page_options.http,
                 "serve the fleet page on ADDRESS:PORT (127.0.0.1:8090); an address other than "
                 "loopback needs a token, given once as /?token=TOKEN");
  app.add_option("--http-token-file", page_options.token_file,
                 std::string("file whose first line is the page's token (else ") +
                     fleet::kFleetTokenVariable + "; at least 16 characters)");
  app.add_option("--silent-after", page_options.silent_after_s,
                 "the page shows a board as silent after this many seconds without a report")
      ->capture_default_str();
  fleet::SinkSettings sink_settings;
  fleet::add_sink_options(&app, &sink_settings);
  // The macro returns from main on a parse error and for --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  std::string error;
  const auto broker = mqtt::parse_broker_url(url, &error);
  if (!broker) fail(error);
  mqtt.broker = *broker;
  if (mqtt.client_id.empty() || mqtt.client_id.size() > 128)
    fail("--client-id must be 1 to 128 characters");
  // The id becomes a file name in the default state path, where a slash would lead into another
  // folder.
  if (mqtt.client_id.find('/') != std::string::npos) fail("--client-id must not hold '/'");
  const auto password = mqtt::read_password(password_file, mqtt::kPasswordVariable, &error);
  // No password and no error means that none was given, which is allowed; only an error text ends
  // the program.
  if (!password && !error.empty()) fail(error);
  mqtt.password = password.value_or("");
  if (mqtt.certfile.empty() != mqtt.keyfile.empty()) fail("--mqtt-cert and --mqtt-key go together");
  // The joined text is empty only when all three are. The key needs no place in it, because the
  // check above ties it to the certificate.
  if (!mqtt.broker.tls && !(mqtt.cafile + mqtt.capath + mqtt.certfile).empty())
    fail("the TLS options need an mqtts:// URL");
  if (mqtt.broker.tls) {
    if (const std::string why =
            mqtt::check_tls_files({mqtt.cafile, mqtt.capath, mqtt.certfile, mqtt.keyfile});
        !why.empty())
      fail(why);
  }
  if (state_path.empty()) {
    const auto folder = plumbing::tripline_state_folder();
    if (!folder) fail("--state is needed: neither XDG_STATE_HOME nor HOME is an absolute path");
    state_path = *folder + "/fleet/" + mqtt.client_id + ".json";
  }
  make_parents(state_path);
  // Checked even without --postgres, before anything connects or a sink is made.
  if (const std::string why = fleet::check_sink_settings(sink_settings); !why.empty()) fail(why);
  std::unique_ptr<fleet::SinkRunner> sink;
  if (!sink_settings.postgres.empty()) {
    try {
      sink = std::make_unique<fleet::SinkRunner>(sink_settings, warn);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    // The broker forgets a report once acknowledged: not before its row is committed.
    mqtt.hold_acks = true;
  }
  // A session kept by the broker: reports published while the fleet reconnects wait for it.
  mqtt.clean_session = false;

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Declared ahead of the client, so it is destroyed after it.
  mqtt::MqttLibrary library;
  fleet::Fleet fleet = load_state(state_path);
  std::unique_ptr<fleet::PageServer> page;
  if (!page_options.http.empty()) {
    // The page is seeded with the loaded state, so boards of an earlier run are listed before
    // their next report comes.
    page = fleet::PageServer::start(page_options, fleet, &error);
    if (!page) fail(error);
    warn("serving the fleet page on " + page_options.http);
  }
  long taken = 0;
  bool changed = false;
  std::unique_ptr<mqtt::MqttClient> client;
  mqtt::MqttClient::Callbacks callbacks;
  // Subscribing from this callback repeats the request on a new connection. The client is captured
  // by reference, so after a reconnect this is the new one and not the one that was dropped.
  callbacks.connected = [&] {
    warn("connected to " + mqtt.broker.host + ":" + std::to_string(mqtt.broker.port));
    if (sink) sink->broker_connected(true);
    const std::string topic = fleet::reports_subscription(sink_settings);
    if (const std::string why = client->subscribe(topic); !why.empty()) warn(why);
    if (page) {
      if (const std::string why = client->subscribe(mqtt::kAllStatusTopic); !why.empty()) warn(why);
    }
  };
  // Without a sink there is no row to wait for, so acknowledging is always allowed.
  callbacks.acks_ready = [&] { return !sink || sink->ready(); };
  callbacks.message = [&](const std::string& topic, const std::string& payload) {
    // Status topics are subscribed to only for the page. They are dealt with first and return, so
    // that a status payload is never parsed as a report.
    if (page) {
      if (const std::string board = mqtt::board_of_status_topic(topic); !board.empty()) {
        page->page().set_status(board, fleet::parse_status(payload));
        return;
      }
    }
    const std::string board = mqtt::board_of_topic(topic);
    std::string why;
    auto report = protocol::parse_report_message(payload, &why);
    // From here on a filled why means refused, even if the payload itself could be parsed; the
    // sink's check runs only on a report that has passed so far.
    if (report && why.empty() && sink) why = fleet::PgSink::check_report(*report);
    // The board is named twice, in the topic and in the payload, and both must agree. Otherwise a
    // message published on one board's topic could change the totals of another.
    if (board.empty() || !report || report->board != board || !why.empty()) {
      // A topic may be 64 KiB of anything: the line shows its start.
      warn("message on " + topic.substr(0, 100) + (topic.size() > 100 ? "..." : "") +
           " skipped: " + (report && why.empty() ? "board does not match the topic" : why));
      // With a sink, a message that gets this far leads to exactly one call, either refused or
      // take.
      if (sink) sink->refused();
      return;
    }
    // Every delivery goes to the table, repeats too: only a committed row is known to be there.
    if (sink) sink->take(*report);
    const fleet::Fleet::Added added = fleet.add(*report);
    // The entry exists because add has just made or updated it, under the same name that was
    // checked above. Repeats are passed on as well; the page drops them by their outcome.
    if (page) page->page().add_report(*report, added.outcome, fleet.boards().at(board));
    // A gap from 31 to 32 is reported as 32 - 31 + 1 = 2 reports, since both ends are missing.
    if (added.gap) {
      warn("board " + board + ": seq " + std::to_string(added.gap->first) + " to " +
           std::to_string(added.gap->last) + " missing (" +
           std::to_string(added.gap->last - added.gap->first + 1) + " reports)");
    }
    // A repeat neither counts towards --reports nor marks the state as changed, so a stream of
    // repeats causes no writes.
    if (added.outcome == fleet::Fleet::Outcome::duplicate) return;
    ++taken;
    changed = true;
    if (!quiet) {
      // Latency is this machine's clock minus the stamp in the report, so a difference between the
      // two clocks is part of it and can make it negative.
      const int64_t now = unix_ms_now();
      std::printf(
          "board=%s seq=%llu fps=%d current=%d count=%d total=%lld latency_ms=%lld at_ms=%lld\n",
          board.c_str(), static_cast<unsigned long long>(report->seq), report->fps, report->current,
          report->count, static_cast<long long>(report->total),
          static_cast<long long>(now - report->time_ms), static_cast<long long>(now));
    }
  };
  auto save = [&] {
    // An idle turn ends here, so the files are written only after a report was taken, be it new or
    // filling a gap.
    if (!changed) return;
    changed = false;
    const std::string text = fleet.state_json() + "\n";
    // The state file gets mode 0600, so other users cannot read it. A failed write is a warning
    // and not the end: the totals in memory stay and reports go on being taken.
    if (const std::string e = plumbing::write_file_atomically(state_path, text, 0600); !e.empty())
      warn(e);
    if (!output.empty()) {
      if (const std::string e = plumbing::write_file_atomically(output, text); !e.empty()) warn(e);
    }
  };
  // With a time-out of 0 this lies at the present moment, which is why the loop tests timeout_s >
  // 0 before it looks at the deadline.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  // Both start at the clock's epoch, so the first connection and the first save do not wait.
  Clock::time_point next_attempt{}, next_save{};
  std::string last_problem;
  int status = 0;
  while (!stop_requested && (reports_wanted == 0 || taken < reports_wanted)) {
    if (timeout_s > 0 && Clock::now() >= deadline) {
      // A time-out is a failure only when a number of reports was asked for; otherwise it is a
      // normal end with status 0.
      if (reports_wanted > 0) {
        warn("timed out with " + std::to_string(taken) + " of " + std::to_string(reports_wanted) +
             " reports");
        status = 2;
      }
      break;
    }
    if (!client) {
      if (Clock::now() < next_attempt) {
        // With no descriptors this is a plain sleep. Waiting out the second in steps of 50 ms lets
        // the loop notice a stop or the time-out, and a signal cuts the step short.
        poll(nullptr, 0, 50);
        continue;
      }
      try {
        client = std::make_unique<mqtt::MqttClient>(mqtt, callbacks);
      } catch (const std::exception& e) {
        fail(e.what());
      }
      // Connecting is a step of its own after the assignment: the connected callback uses client,
      // which is still null while the constructor runs.
      client->connect();
    }
    // Done before the client's turn, so that rows committed now can already be acknowledged in it.
    if (sink) sink->flush();
    error = client->run(sink ? sink->poll_ms(100) : 100);
    // What came in this turn is on disk before the next: a restart forgets nothing it printed.
    // With --postgres the table is the record, and the state (the whole fleet's JSON) once a
    // second is enough: its turns come with every message, not every 100 ms.
    if (!sink || Clock::now() >= next_save) {
      save();
      next_save = Clock::now() + std::chrono::seconds(1);
    }
    if (!error.empty()) {
      // The same problem is printed once and not at every retry. A connection that succeeds clears
      // the memory of it below, so the next outage is announced again even if its text is the
      // same.
      if (error != last_problem) warn(error + "; retrying every 1 s");
      last_problem = error;
      // The failed client is dropped whole; a later turn builds a new one, at the earliest one
      // second from now.
      client.reset();
      if (sink) sink->connection_lost();
      next_attempt = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    if (client->connected()) last_problem.clear();
  }
  if (sink && client) {
    // What came last is committed and acknowledged before the goodbye, if the database lets it.
    sink->flush(true);
    // One more turn without waiting lets the held acknowledgements go out. It can still deliver
    // messages to the callback, so the last save has to come after it.
    if (sink->ready()) client->run(0);
  }
  if (client) client->disconnect();
  page.reset();
  // With a sink the loop saves at most once a second, so the last reports may not be on disk yet.
  save();
  for (const auto& [name, b] : fleet.boards()) {
    // The text built for the missing ranges is a temporary that lives until printf returns, so its
    // pointer stays valid for the call.
    std::printf("board=%s seq=%llu total=%lld reports=%lld duplicates=%lld gaps=%lld%s\n",
                name.c_str(), static_cast<unsigned long long>(b.last_seq),
                static_cast<long long>(b.total), static_cast<long long>(b.reports),
                static_cast<long long>(b.duplicates), static_cast<long long>(b.gaps),
                b.missing.empty() ? "" : (" missing=" + fleet::ranges_text(b.missing)).c_str());
  }
  return status;
}
