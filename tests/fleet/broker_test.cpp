// The receiver, tripline-fleet and mosquitto_sub against Debian's mosquitto broker, started here
// on a free loopback port with a generated configuration: reports arrive as JSON, outages of the
// broker and kill -9 of the receiver lose none and repeat no total, a full disk is survived, TLS
// says why it fails, and settings that cannot work are refused at start. The faults that once
// froze, poisoned or fooled the receiver are the table of fault_table_test.cpp.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "broker_rig.h"
#include "loopback.h"
#include "outbox.h"
#include "outbox_record.h"
#include "process.h"
#include "report_record.h"
#include "scratch_disk.h"
#include "state_file.h"

namespace {

using namespace std::chrono_literals;
using fleettest::Broker;
using fleettest::kMosquittoSub;
using fleettest::send_report;
using fleettest::seq_total;
using testsupport::count_lines_with;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

struct BrokerTest : ::testing::Test {
  void SetUp() override {
    if (!fleettest::have_mosquitto())
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    broker = std::make_unique<Broker>(dir);
  }
  std::string dir = testsupport::make_temp_dir("broker");
  std::string data = dir + "/data";
  int telemetry_port = testsupport::free_loopback_port();
  std::unique_ptr<Broker> broker;

  std::unique_ptr<Process> receiver(const std::string& log, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"tripline-receiver",
                                  "--port",
                                  std::to_string(telemetry_port),
                                  "--mqtt",
                                  broker->url(),
                                  "--board",
                                  "gate-3",
                                  "--data-dir",
                                  data};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, testsupport::Env{}, log);
    EXPECT_TRUE(wait_until([&] { return fleettest::port_open(telemetry_port); }, 10s))
        << read_file(log);
    return p;
  }
  std::unique_ptr<Process> fleet(int reports) {
    return std::make_unique<Process>(
        std::vector<std::string>{"tripline-fleet", "--mqtt", broker->url(), "--client-id",
                                 "fleet-test", "--state", dir + "/fleet-state.json", "--output",
                                 dir + "/totals.json", "--reports", std::to_string(reports),
                                 "--timeout", testsupport::scaled_seconds(60)},
        testsupport::Env{}, dir + "/fleet.log");
  }
  std::vector<std::string> fleet_reports() { return fleettest::fleet_reports(dir + "/fleet.log"); }
  std::string retained_status() {
    Process sub({kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t",
                 "tripline/gate-3/status", "-C", "1", "-W", testsupport::scaled_seconds(5)},
                {}, dir + "/status.txt");
    sub.wait_exit(10s);
    std::string text = read_file(dir + "/status.txt");
    std::remove((dir + "/status.txt").c_str());
    return text;
  }
};

// Each report reaches a second, independent client as one JSON message with every field, and
// the retained status says online while the receiver runs and offline (its last will) after a
// kill -9; Prometheus sees the same, each series with the board's name.
TEST_F(BrokerTest, ReportsArriveAsJsonAndTheStatusFollowsTheReceiver) {
  Process sub(
      {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-i", "reports-sub",
       "-t", "tripline/+/reports", "-q", "1", "-C", "2", "-W", testsupport::scaled_seconds(30)},
      {}, dir + "/sub.txt");
  ASSERT_TRUE(broker->subscribed("reports-sub", "tripline/+/reports")) << broker->log();
  const int metrics_port = testsupport::free_loopback_port();
  auto rx = receiver(dir + "/rx.log", {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(send_report(telemetry_port, 25, 3, 2));
  ASSERT_TRUE(send_report(telemetry_port, 24, 1, 5));
  ASSERT_TRUE(sub.wait_exit(30s)) << read_file(dir + "/rx.log");
  std::istringstream lines(read_file(dir + "/sub.txt"));
  std::vector<protocol::ReportRecord> messages;
  for (std::string line; std::getline(lines, line);) {
    std::string why;
    const auto message = protocol::parse_report_message(line, &why);
    ASSERT_TRUE(message) << line << ": " << why;
    messages.push_back(*message);
  }
  ASSERT_EQ(messages.size(), 2u) << read_file(dir + "/sub.txt");
  EXPECT_EQ(messages[0].board, "gate-3");
  EXPECT_EQ(messages[0].seq, 1u);
  EXPECT_EQ(messages[1].seq, 2u);
  EXPECT_EQ(messages[1].fps, 24);
  EXPECT_EQ(messages[1].current, 1);
  EXPECT_EQ(messages[1].count, 5);
  EXPECT_EQ(messages[1].total, 7);
  EXPECT_GT(messages[1].time_ms, 0);
  EXPECT_EQ(retained_status(), "online\n");
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "(MQTT 5)"), 1) << read_file(dir + "/rx.log");
  // The same counts for Prometheus, and the outbox empty once the broker acknowledged both.
  httplib::Client scrape("127.0.0.1", metrics_port);
  std::string text;
  const std::string board = "{board=\"gate-3\"}";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto response = scrape.Get("/metrics");
        text = response ? response->body : "";
        return text.find("tripline_outbox_reports" + board + " 0\n") != std::string::npos;
      },
      10s))
      << text;
  for (const std::string& line :
       {"tripline_crossings_total" + board + " 7\n",
        "tripline_reports_received_total" + board + " 2\n", "tripline_fps" + board + " 24\n",
        "tripline_current_detections" + board + " 1\n",
        "tripline_broker_connected" + board + " 1\n", "tripline_last_seq" + board + " 2\n",
        "tripline_reports_published_total" + board + " 2\n",
        "tripline_reports_acknowledged_total" + board + " 2\n",
        "tripline_reports_dropped_total" + board + " 0\n",
        std::string("tripline_messages_rejected_total{board=\"gate-3\",reason=\"short\"} ")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  rx->kill();
  EXPECT_TRUE(wait_until([&] { return retained_status() == "offline\n"; }, 15s));
}

// The fleet page follows a real receiver: online with its reports and today's crossings while
// it runs, offline (the broker's last will) after a kill -9, and first on the page.
TEST_F(BrokerTest, TheFleetPageFollowsTheReceiversStatus) {
  const int page_port = testsupport::free_loopback_port();
  Process fleet(
      {"tripline-fleet", "--mqtt", broker->url(), "--client-id", "fleet-page", "--state",
       dir + "/fleet-state.json", "--quiet", "--http", "127.0.0.1:" + std::to_string(page_port)},
      testsupport::Env{}, dir + "/fleet.log");
  ASSERT_TRUE(broker->subscribed("fleet-page", "tripline/+/status")) << broker->log();
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 3, 2));
  ASSERT_TRUE(send_report(telemetry_port, 24, 1, 5));
  httplib::Client page("127.0.0.1", page_port);
  nlohmann::json board;
  auto seen = [&](const std::string& status) {
    const auto response = page.Get("/api/boards");
    if (!response || response->status != 200) return false;
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || body["boards"].empty()) return false;
    board = body["boards"][0];
    return board["name"] == "gate-3" && board["status"] == status && board["seq"] == 2;
  };
  ASSERT_TRUE(wait_until([&] { return seen("online"); }, 15s))
      << board.dump() << read_file(dir + "/fleet.log");
  EXPECT_EQ(board["today"], 7);
  EXPECT_EQ(board["trouble"], "ok");
  rx->kill();
  ASSERT_TRUE(wait_until([&] { return seen("offline"); }, 15s)) << board.dump();
  EXPECT_EQ(board["trouble"], "offline");
}

// The broker is away while reports come: they wait in the outbox and all arrive, in order, once
// it is back; the fleet takes each once.
TEST_F(BrokerTest, BrokerRestartLosesNothing) {
  auto far = fleet(6);
  ASSERT_TRUE(broker->subscribed("fleet-test", "tripline/+/reports")) << broker->log();
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 2));
  ASSERT_TRUE(wait_until([&] { return fleet_reports().size() == 2; }, 20s))
      << read_file(dir + "/fleet.log");
  broker->stop();
  for (int count = 3; count <= 5; ++count) ASSERT_TRUE(send_report(telemetry_port, 25, 0, count));
  // The three reports are taken and an attempt to reconnect has failed.
  ASSERT_TRUE(wait_until(
      [&] {
        return count_lines_with(dir + "/rx.log", " total=15") == 1 &&
               count_lines_with(dir + "/rx.log", "cannot connect") == 1;
      },
      10s))
      << read_file(dir + "/rx.log");
  EXPECT_EQ(fleet_reports().size(), 2u);
  broker->start();
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 6));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=1 total=1", "seq=2 total=3", "seq=3 total=6",
                                           "seq=4 total=10", "seq=5 total=15", "seq=6 total=21"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "connection lost"), 1) << read_file(dir + "/rx.log");
  EXPECT_NE(read_file(dir + "/totals.json").find("\"gate-3\":{\"seq\":6,\"total\":21"),
            std::string::npos);
}

// A receiver killed outright while the broker is away keeps its outbox and total: the restarted
// one publishes what waited, then carries on with the next seq and the running total.
TEST_F(BrokerTest, ReceiverKilledAndRestartedContinuesOutboxAndTotals) {
  auto far = fleet(4);
  ASSERT_TRUE(broker->subscribed("fleet-test", "tripline/+/reports")) << broker->log();
  {
    auto rx = receiver(dir + "/rx1.log");
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 4));
    ASSERT_TRUE(wait_until([&] { return fleet_reports().size() == 1; }, 20s))
        << read_file(dir + "/fleet.log");
    broker->stop();
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 5));
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, 6));
    ASSERT_TRUE(
        wait_until([&] { return count_lines_with(dir + "/rx1.log", "total=15") == 1; }, 10s));
    rx->kill();
  }
  broker->start();
  auto rx = receiver(dir + "/rx2.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx2.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=1 total=4", "seq=2 total=9", "seq=3 total=15",
                                           "seq=4 total=16"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx2.log", " count=1 total=16"), 1)
      << read_file(dir + "/rx2.log");
}

// The records of every outbox segment in the data folder, and whether each is whole.
std::vector<uint64_t> outbox_on_disk(const std::string& data, bool* whole) {
  std::vector<uint64_t> seqs;
  *whole = true;
  DIR* folder = opendir(data.c_str());
  while (const dirent* entry = folder ? readdir(folder) : nullptr) {
    const std::string name = entry->d_name;
    if (name.rfind("outbox", 0) != 0) continue;
    const std::string bytes = read_file(data + "/" + name);
    const auto step = receiver::scan_records(
        bytes, 0, true, [&](uint64_t, std::size_t, receiver::Record&& r) { seqs.push_back(r.seq); },
        [&](uint64_t, uint64_t) { *whole = false; });
    if (step.torn) *whole = false;
  }
  if (folder) closedir(folder);
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

// A full disk under the outbox (too small for its reserve, so that writes do fail) and the
// state file: one line when the outbox cannot be written, the state saved all along (in place),
// every report still published later and in order, the segments whole records throughout, and
// the outbox written again once there is room.
TEST_F(BrokerTest, FullDiskIsSaidOnceAndRecoveredFrom) {
  testsupport::ScratchDisk disk(dir + "/small", "size=32k");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); run as root or in a user namespace";
  data = disk.path + "/data";
  broker->stop();  // the outbox must keep everything
  const std::string log = dir + "/rx.log";
  auto rx = receiver(log);
  int sent = 0, total = 0;
  auto report = [&](int count) {
    ++sent;
    total += count;
    ASSERT_TRUE(send_report(telemetry_port, 25, 0, count));
    ASSERT_TRUE(wait_until(
        [&] { return count_lines_with(log, " total=" + std::to_string(total)) == 1; }, 10s))
        << read_file(log);
  };
  report(1);
  disk.fill();
  for (int i = 0; i < 200 && count_lines_with(log, "cannot write the outbox") == 0; ++i) report(2);
  ASSERT_EQ(count_lines_with(log, "cannot write the outbox"), 1) << read_file(log);
  EXPECT_EQ(count_lines_with(log, "No space left on device"), 1) << read_file(log);
  report(3);
  report(3);
  EXPECT_EQ(count_lines_with(log, "cannot write the outbox"), 1) << read_file(log);
  EXPECT_EQ(count_lines_with(log, "cannot save the state"), 0) << read_file(log);
  bool whole = false;
  outbox_on_disk(data, &whole);
  EXPECT_TRUE(whole);
  std::string error;
  EXPECT_EQ(receiver::parse_state(read_file(data + "/state"), &error)->next_seq, uint64_t(sent + 1))
      << error;
  disk.free_space();
  report(4);
  EXPECT_EQ(count_lines_with(log, "written again: "), 1) << read_file(log);
  EXPECT_EQ(outbox_on_disk(data, &whole).size(), std::size_t(sent));
  EXPECT_TRUE(whole);
  broker->start();
  auto far = fleet(sent);
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(log);
  const auto lines = fleet_reports();
  ASSERT_EQ(lines.size(), std::size_t(sent));
  EXPECT_EQ(seq_total(lines.back()),
            "seq=" + std::to_string(sent) + " total=" + std::to_string(total));
  rx.reset();
}

// A state file that fell behind the outbox (a crash between the two) must not give a seq twice
// nor lose the total of the reports the outbox kept.
TEST_F(BrokerTest, StateBehindTheOutboxContinuesFromTheNewestRecord) {
  mkdir(data.c_str(), 0750);
  std::ofstream(data + "/state", std::ios::binary)
      << receiver::format_slot({3, 10, 2}, 1) + receiver::format_slot({3, 10, 2}, 0);
  {
    std::vector<std::string> warnings;
    receiver::Outbox o(data, 100, 0, &warnings);
    o.append({3, protocol::report_message_json({"gate-3", 3, 0, 25, 0, 5, 15})});
    o.append({4, protocol::report_message_json({"gate-3", 4, 0, 25, 0, 6, 21})});
  }
  auto far = fleet(3);
  // Subscribed before the receiver publishes its outbox: the first session keeps nothing older.
  ASSERT_TRUE(broker->subscribed("fleet-test", "tripline/+/reports")) << broker->log();
  auto rx = receiver(dir + "/rx.log");
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(dir + "/rx.log");
  std::vector<std::string> got;
  for (const std::string& line : fleet_reports()) got.push_back(seq_total(line));
  EXPECT_EQ(got, (std::vector<std::string>{"seq=3 total=15", "seq=4 total=21", "seq=5 total=22"}))
      << read_file(dir + "/fleet.log");
  EXPECT_EQ(count_lines_with(dir + "/rx.log", "continuing from seq 5, total 21"), 1)
      << read_file(dir + "/rx.log");
}

// A broker that does not speak MQTT 5: one line says the receiver falls back to 3.1.1 and what
// that costs, and the reports arrive as ever.
TEST_F(BrokerTest, ABrokerOf311AloneIsSpokenTo) {
  fleettest::ProtocolGate gate(broker->port());
  auto far = fleet(2);
  ASSERT_TRUE(broker->subscribed("fleet-test", "tripline/+/reports")) << broker->log();
  const std::string log = dir + "/rx.log";
  Process rx(
      {"tripline-receiver", "--port", std::to_string(telemetry_port), "--mqtt",
       "mqtt://127.0.0.1:" + std::to_string(gate.port()), "--board", "gate-3", "--data-dir", data},
      {}, log);
  ASSERT_TRUE(wait_until([&] { return fleettest::port_open(telemetry_port); }, 10s));
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 1));
  ASSERT_TRUE(send_report(telemetry_port, 25, 0, 2));
  const auto status = far->wait_exit(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/fleet.log") << read_file(log);
  EXPECT_EQ(gate.refused(), 1);
  EXPECT_EQ(count_lines_with(log,
                             "does not speak MQTT 5; using 3.1.1, under which a report the "
                             "broker denies cannot be told from one it took"),
            1)
      << read_file(log);
  EXPECT_EQ(count_lines_with(log, "(MQTT 3.1.1); "), 1) << read_file(log);
}

// TLS that cannot work says why in one line, again only when the reason changes: a CA nobody
// trusts, a certificate for another name, one that expired. A client certificate with a broker
// that asks for one, and the broker's name checked, connects.
TEST_F(BrokerTest, TlsFailuresSayWhyOnceEach) {
  const std::string pki = testsupport::make_temp_dir("pki");
  if (const std::string why = fleettest::make_certificates(pki); !why.empty()) GTEST_SKIP() << why;
  const struct Case {
    const char* name;
    const char* broker_certificate;
    const char* trusted_ca;
    const char* says;  // nullptr: connects
  } cases[] = {
      {"trusted, named, with a client certificate", "localhost", "ca", nullptr},
      // The broker sends its CA along: one that is not ours.
      {"a CA nobody trusts", "localhost", "other-ca",
       "self-signed certificate in certificate chain"},
      {"a certificate for another name", "other-name", "ca", "hostname mismatch"},
      {"an expired certificate", "expired", "ca", "certificate has expired"},
  };
  struct Running {
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Process> receiver;
    std::string log, broker_log;
  };
  std::vector<Running> running;
  for (const Case& c : cases) {
    const std::string here = testsupport::make_temp_dir("tls");
    Running r;
    r.broker = std::make_unique<Broker>(here, "cafile " + pki + "/ca.pem\ncertfile " + pki + "/" +
                                                  c.broker_certificate + ".pem\nkeyfile " + pki +
                                                  "/" + c.broker_certificate +
                                                  ".key\nrequire_certificate true\n");
    r.log = here + "/rx.log";
    r.broker_log = here + "/mosquitto.log";
    const int port = testsupport::free_loopback_port();
    r.receiver = std::make_unique<Process>(
        std::vector<std::string>{"tripline-receiver", "--port", std::to_string(port), "--mqtt",
                                 "mqtts://localhost:" + std::to_string(r.broker->port()), "--board",
                                 "gate-3", "--data-dir", here + "/data", "--mqtt-cafile",
                                 pki + "/" + c.trusted_ca + ".pem", "--mqtt-cert",
                                 pki + "/client.pem", "--mqtt-key", pki + "/client.key"},
        testsupport::Env{}, r.log);
    running.push_back(std::move(r));
  }
  // Three attempts at least (one a second) for each of them, as their brokers saw them.
  ASSERT_TRUE(
      wait_until([&] { return count_lines_with(running[0].log, "connected to") == 1; }, 10s))
      << read_file(running[0].log);
  for (std::size_t i = 1; i < running.size(); ++i) {
    const Running& r = running[i];
    EXPECT_TRUE(wait_until(
        // The first is the rig's own probe of the port.
        [&] { return count_lines_with(r.broker_log, "onnection from 127.0.0.1") >= 4; }, 10s))
        << read_file(r.broker_log);
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string text = read_file(running[i].log);
    if (!cases[i].says) {
      EXPECT_EQ(count_lines_with(running[i].log, "cannot connect"), 0) << text;
      continue;
    }
    EXPECT_EQ(count_lines_with(running[i].log, "TLS: the broker's certificate was refused: " +
                                                   std::string(cases[i].says)),
              1)
        << text;
    EXPECT_EQ(count_lines_with(running[i].log, "tripline-receiver:"), 1) << text;
  }
}

// Settings that cannot work are refused before anything starts, with one line that names what
// is wrong and does not repeat a secret.
TEST(ReceiverMqttSettings, RefusedWithOneLine) {
  const std::string dir = testsupport::make_temp_dir("settings");
  { std::ofstream(dir + "/long-password") << std::string(5000, 'p'); }
  const std::string pki = testsupport::make_temp_dir("pki");
  const bool have_pki = fleettest::make_certificates(pki).empty();
  const std::string tls = "mqtts://127.0.0.1";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"--mqtt", "tcp://127.0.0.1:1883", "--board", "b"}, "must start with mqtt://"},
      {{"--mqtt", "mqtt://127.0.0.1:70000", "--board", "b"}, "not from 1 to 65535"},
      {{"--mqtt", "mqtt://" + std::string(400, 'h'), "--board", "b"}, "longer than"},
      {{"--mqtt", "mqtt://user:hunter2@127.0.0.1", "--board", "b"},
       "must not hold a user or password"},
      {{"--mqtt", "mqtt://127.0.0.1"}, "--mqtt needs --board"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "a/b"}, "topic level"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", std::string(100, 'b')}, "longer than 64"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-password-file",
        dir + "/long-password"},
       "longer than 1024"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-password-file", dir + "/none"},
       "cannot read the password file"},
      {{"--mqtt", "mqtt://127.0.0.1", "--board", "b", "--mqtt-cafile", dir + "/ca.pem"},
       "need an mqtts:// URL"},
      {{"--mqtt", tls, "--board", "b", "--mqtt-cafile", dir + "/none.pem"},
       "cannot read " + dir + "/none.pem: No such file or directory"},
      {{"--mqtts", "x"}, ""},
      {{"--board", "b"}, "the MQTT options need --mqtt"},
      {{"--mqtt-keepalive", "30"}, "the MQTT options need --mqtt"},
      {{"--metrics", "0.0.0.0"}, "ADDRESS:PORT"},
  };
  if (have_pki) {
    cases.push_back({{"--mqtt", tls, "--board", "b", "--mqtt-cafile", pki + "/not-pem.pem"},
                     pki + "/not-pem.pem holds no PEM certificate"});
    cases.push_back({{"--mqtt", tls, "--board", "b", "--mqtt-cafile", pki + "/ca.pem",
                      "--mqtt-cert", pki + "/client.pem", "--mqtt-key", pki + "/stray.key"},
                     "the key in " + pki + "/stray.key does not match the certificate in " + pki +
                         "/client.pem"});
    cases.push_back({{"--mqtt", tls, "--board", "b", "--mqtt-cert", pki + "/not-pem.pem",
                      "--mqtt-key", pki + "/client.key"},
                     pki + "/not-pem.pem is not a PEM certificate"});
    cases.push_back({{"--mqtt", tls, "--board", "b", "--mqtt-cert", pki + "/client.pem",
                      "--mqtt-key", pki + "/client.pem"},
                     pki + "/client.pem is not an unencrypted PEM private key"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv{"tripline-receiver", "--data-dir", dir + "/data"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {}, dir + "/out.txt");
    const auto status = p.wait_exit(10s);
    const std::string out = read_file(dir + "/out.txt");
    std::remove((dir + "/out.txt").c_str());
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.args[0];
    EXPECT_NE(WEXITSTATUS(*status), 0) << out;
    if (c.says.empty()) continue;  // CLI11's own refusal of an unknown option
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("ppp"), std::string::npos) << out;
  }
  EXPECT_NE(access((dir + "/data").c_str(), F_OK), 0)
      << "nothing is created before the settings are checked";
}

}  // namespace
