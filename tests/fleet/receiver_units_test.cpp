// The receiver's options and its telemetry listener as units: what the options refuse, and what
// they fill in; the listener's reports, skipped messages and broken reports on a real loopback
// socket.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "receiver_settings.h"
#include "scoped_variable.h"
#include "telemetry_listener.h"
#include "telemetry_message.h"

namespace {

using testsupport::ScopedVariable;

using namespace std::chrono_literals;

receiver::SettingsOutcome settings_of(std::vector<std::string> args) {
  args.insert(args.begin(), "tripline-receiver");
  return receiver::receiver_settings(args);
}

TEST(ReceiverSettings, RefusedCombinationsSayWhyInOneLine) {
  const ScopedVariable no_password("TRIPLINE_MQTT_PASSWORD", nullptr);
  const std::string dir = testsupport::make_temp_dir("settings");
  std::ofstream(dir + "/ca.pem") << "not read here\n";
  const std::string mqtt = "mqtt://127.0.0.1:1883";
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--mqtt", mqtt}, "--mqtt needs --board"},
      {{"--board", "gate-3"}, "the MQTT options need --mqtt"},
      {{"--mqtt-cafile", dir + "/ca.pem"}, "the MQTT options need --mqtt"},
      {{"--mqtt", "http://h", "--board", "b"}, "must start with mqtt://"},
      {{"--mqtt", mqtt, "--board", "a/b"}, "--board may hold only"},
      {{"--mqtt", mqtt, "--board", "b", "--mqtt-user", std::string(1025, 'u')}, "longer than 1024"},
      {{"--mqtt", mqtt, "--board", "b", "--mqtt-password-file", dir + "/missing"},
       "cannot read the password file"},
      {{"--mqtt", "mqtts://h", "--board", "b", "--mqtt-cert", dir + "/ca.pem"}, "go together"},
      {{"--mqtt", mqtt, "--board", "b", "--mqtt-cafile", dir + "/ca.pem"}, "need an mqtts:// URL"},
      {{"--mqtt", "mqtts://h", "--board", "b", "--mqtt-cafile", dir + "/missing.pem"},
       "cannot read "},
      {{"--metrics", "9101"}, "--metrics must be ADDRESS:PORT"},
  };
  for (const auto& c : cases) {
    const receiver::SettingsOutcome out = settings_of(c.args);
    EXPECT_FALSE(out.settings) << c.why;
    EXPECT_EQ(out.exit_status, 1) << c.why;
    EXPECT_NE(out.error.find(c.why), std::string::npos) << c.why << " -> " << out.error;
    EXPECT_EQ(out.error.find('\n'), std::string::npos) << out.error;
  }
  // The option parser's own refusals and --help: its status, its own text.
  EXPECT_NE(settings_of({"--port", "0"}).exit_status, 0);
  EXPECT_NE(settings_of({"--reports", "many"}).exit_status, 0);
  const receiver::SettingsOutcome help = settings_of({"--help"});
  EXPECT_FALSE(help.settings);
  EXPECT_EQ(help.exit_status, 0);
}

TEST(ReceiverSettings, WhatTheOptionsFillIn) {
  const ScopedVariable password("TRIPLINE_MQTT_PASSWORD", "from-env");
  const ScopedVariable state("XDG_STATE_HOME", "/var/state");
  const auto plain = settings_of({});
  ASSERT_TRUE(plain.settings) << plain.error;
  EXPECT_EQ(plain.settings->port, 8700);
  EXPECT_FALSE(plain.settings->mqtt_enabled);
  EXPECT_EQ(plain.settings->data_dir, "");  // nothing kept without --mqtt or --data-dir
  EXPECT_EQ(plain.settings->outbox_max, receiver::kDefaultOutboxReports);

  const auto mqtt = settings_of(
      {"--mqtt", "mqtts://broker:8884", "--board", "gate-3", "--metrics", "127.0.0.1:9101"});
  ASSERT_TRUE(mqtt.settings) << mqtt.error;
  const receiver::ReceiverSettings& s = *mqtt.settings;
  EXPECT_TRUE(s.mqtt_enabled);
  EXPECT_EQ(s.mqtt.broker.host, "broker");
  EXPECT_EQ(s.mqtt.broker.port, 8884);
  EXPECT_TRUE(s.mqtt.broker.tls);
  EXPECT_EQ(s.mqtt.client_id, "tripline-receiver-gate-3");
  EXPECT_EQ(s.mqtt.password, "from-env");
  EXPECT_EQ(s.data_dir, "/var/state/tripline/receiver");
  EXPECT_EQ(s.metrics_address, "127.0.0.1");
  EXPECT_EQ(s.metrics_port, 9101);

  // With no state folder to be had, --mqtt needs its folder named.
  const ScopedVariable no_state("XDG_STATE_HOME", nullptr);
  const ScopedVariable no_home("HOME", nullptr);
  const auto homeless = settings_of({"--mqtt", "mqtt://h", "--board", "b"});
  EXPECT_FALSE(homeless.settings);
  EXPECT_NE(homeless.error.find("--mqtt needs --data-dir"), std::string::npos) << homeless.error;
  const auto named = settings_of({"--mqtt", "mqtt://h", "--board", "b", "--data-dir", "/d"});
  ASSERT_TRUE(named.settings) << named.error;
  EXPECT_EQ(named.settings->data_dir, "/d");
}

// One message per connection, as tripline sends them; the bytes wait in the socket until the
// listener takes the connection.
void send_bytes(uint16_t port, const std::string& bytes) {
  testsupport::Connection c = testsupport::connect_loopback(port, 5s);
  ASSERT_TRUE(c.open());
  ASSERT_EQ(send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}
std::string message(protocol::Kind kind, int32_t value) {
  return protocol::message_bytes({kind, value});
}

// The listener served as the receiver's loop serves it, one event at a time.
struct Served {
  explicit Served(uint16_t port, receiver::TelemetryListener::Limits limits = {})
      : listener(port, limits) {}
  // The next event; an empty one when none came within timeout.
  receiver::TelemetryListener::Event next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(timeout);
    while (pending.empty() && std::chrono::steady_clock::now() < end) {
      for (auto& e : listener.wait(20)) pending.push_back(std::move(e));
    }
    if (pending.empty()) return {};
    auto event = pending.front();
    pending.pop_front();
    return event;
  }
  receiver::TelemetryListener listener;
  std::deque<receiver::TelemetryListener::Event> pending;
};

TEST(TelemetryListener, ReportsSkippedMessagesAndBrokenReports) {
  using protocol::Kind;
  const uint16_t port = testsupport::free_loopback_port();
  Served listener(port);
  EXPECT_FALSE(listener.next(10ms).message);  // nobody sent anything

  for (const auto& [kind, value] :
       std::vector<std::pair<Kind, int32_t>>{{Kind::fps, 25}, {Kind::current, 3}}) {
    send_bytes(port, message(kind, value));
    const auto event = listener.next(5s);
    ASSERT_TRUE(event.message);
    EXPECT_FALSE(event.report);
    EXPECT_EQ(event.problem, "");
  }
  send_bytes(port, message(Kind::count, 2).substr(0, 10));  // short: skipped, the report goes on
  auto event = listener.next(5s);
  EXPECT_FALSE(event.message);
  EXPECT_EQ(event.line, event.problem + "; skipped");
  EXPECT_NE(event.problem.find("short message: 10 of 1024 bytes"), std::string::npos)
      << event.problem;
  send_bytes(port, message(Kind::count, 2));
  EXPECT_FALSE(listener.next(5s).report);
  send_bytes(port, message(Kind::info, 0));
  event = listener.next(5s);
  ASSERT_TRUE(event.report);
  EXPECT_EQ(event.report->fps, 25);
  EXPECT_EQ(event.report->current, 3);
  EXPECT_EQ(event.report->count, 2);

  // A count with no fps before it breaks the order: said, and no report made of it.
  send_bytes(port, message(Kind::count, 4));
  event = listener.next(5s);
  ASSERT_TRUE(event.message);
  EXPECT_FALSE(event.report);
  EXPECT_NE(event.problem.find("out of order"), std::string::npos) << event.problem;
  EXPECT_EQ(event.line, event.problem);

  // The port is taken: one line naming it.
  try {
    receiver::TelemetryListener second(port);
    FAIL() << "a second listener on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
}

// A value tripline cannot send (a negative or huge count, fps or current) makes its message
// malformed: one line, and the whole report skipped; the next report is taken as ever.
TEST(TelemetryListener, ValuesTriplineCannotSendSkipTheirReport) {
  using protocol::Kind;
  const uint16_t port = testsupport::free_loopback_port();
  Served listener(port);
  const struct {
    protocol::Message bad;
    const char* says;
  } cases[] = {
      {{Kind::count, -100}, "malformed message: count -100 is outside 0 to 1000000"},
      {{Kind::count, 2000000000}, "malformed message: count 2000000000 is outside 0 to 1000000"},
      {{Kind::fps, -1}, "malformed message: fps -1 is outside 0 to 10000"},
      {{Kind::current, 99999}, "malformed message: current 99999 is outside 0 to 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<protocol::Message> report{
        {Kind::fps, 25}, {Kind::current, 3}, {Kind::count, 2}, {Kind::info, 0}};
    for (auto& m : report)
      if (m.kind == c.bad.kind) m = c.bad;
    std::vector<receiver::TelemetryListener::Event> events;
    for (const auto& m : report) {
      send_bytes(port, protocol::message_bytes(m));
      events.push_back(listener.next(5s));
    }
    int said = 0;
    for (const auto& e : events) {
      EXPECT_FALSE(e.report);
      if (e.problem.empty()) continue;
      ++said;
      EXPECT_EQ(e.problem, c.says);
      EXPECT_EQ(e.line, std::string(c.says) + "; report skipped");
    }
    EXPECT_EQ(said, 1);
    for (const auto& m : {protocol::Message{Kind::fps, 25}, protocol::Message{Kind::current, 3},
                          protocol::Message{Kind::count, 2}, protocol::Message{Kind::info, 0}})
      send_bytes(port, protocol::message_bytes(m));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(listener.next(5s).report);
    const auto good = listener.next(5s);
    ASSERT_TRUE(good.report);
    EXPECT_EQ(good.report->count, 2);
  }
}

// Idle peers (a hundred connections that never send, more than the listener keeps) and a peer
// stalled mid-message never delay tripline's messages: with a 10 s deadline per connection, one
// at a time would take minutes; side by side the report comes at once.
TEST(TelemetryListener, IdleAndSlowPeersNeverDelayTripline) {
  using protocol::Kind;
  const uint16_t port = testsupport::free_loopback_port();
  receiver::TelemetryListener listener(port, {32, std::chrono::seconds(10)});
  std::vector<std::string> lines;
  auto serve = [&](int timeout_ms) {
    std::optional<protocol::Report> report;
    for (const auto& e : listener.wait(timeout_ms)) {
      if (!e.line.empty()) lines.push_back(e.line);
      if (e.report) report = e.report;
    }
    return report;
  };
  std::vector<testsupport::Connection> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(testsupport::connect_loopback(port, 5s));
    ASSERT_TRUE(idle.back().open());
    if (i % 10 == 0) {  // some of them stall inside a message
      ASSERT_EQ(send(idle.back().fd(), "25f", 3, MSG_NOSIGNAL), 3);
    }
    serve(0);
  }
  EXPECT_LE(listener.open_connections(), 32u);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& m : {protocol::Message{Kind::fps, 25}, protocol::Message{Kind::current, 3},
                        protocol::Message{Kind::count, 2}, protocol::Message{Kind::info, 0}})
    send_bytes(port, protocol::message_bytes(m));
  std::optional<protocol::Report> report;
  while (!report && std::chrono::steady_clock::now() - start < testsupport::scaled(5s))
    report = serve(20);
  ASSERT_TRUE(report) << "the report waited behind idle peers";
  EXPECT_EQ(report->count, 2);
  // The crowd was said once; the stalled peers that were closed for room cost a short message
  // each, the silent ones nothing.
  int crowded = 0;
  for (const std::string& line : lines) {
    if (line.find("connections open at once; closing the one idle longest") != std::string::npos)
      ++crowded;
    else
      EXPECT_NE(line.find("short message: 3 of 1024 bytes; skipped"), std::string::npos) << line;
  }
  EXPECT_EQ(crowded, 1);
}

}  // namespace
