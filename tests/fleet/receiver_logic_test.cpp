// The receiver's fleet parts without a broker: the MQTT settings, the metrics text, and the
// fleet's de-duplication, gaps and state.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fleet_logic.h"
#include "metrics.h"
#include "mqtt_settings.h"
#include "process.h"

namespace {

TEST(MqttSettings, BrokerUrls) {
  const struct {
    std::string url;
    const char* host;  // nullptr: refused, and why says what
    int port;
    bool tls;
    const char* why;
  } cases[] = {
      {"mqtt://127.0.0.1:1883", "127.0.0.1", 1883, false, ""},
      {"mqtt://broker.example", "broker.example", 1883, false, ""},
      {"mqtts://broker:8884", "broker", 8884, true, ""},
      {"mqtts://broker", "broker", 8883, true, ""},
      {"mqtt://[::1]:1884", "::1", 1884, false, ""},
      {"http://host:1883", nullptr, 0, false, "must start with mqtt://"},
      {"mqtt://", nullptr, 0, false, "no host"},
      {"mqtt://:1883", nullptr, 0, false, "no host"},
      {"mqtt://host:", nullptr, 0, false, "empty port"},
      {"mqtt://host:0", nullptr, 0, false, "not from 1 to 65535"},
      {"mqtt://host:65536", nullptr, 0, false, "not from 1 to 65535"},
      {"mqtt://host:18x3", nullptr, 0, false, "is not a number"},
      {"mqtt://user:secret@host", nullptr, 0, false, "must not hold a user or password"},
      {"mqtt://host/path", nullptr, 0, false, "host may hold only"},
      {"mqtt://[::1", nullptr, 0, false, "without ']'"},
      {"mqtt://" + std::string(300, 'a'), nullptr, 0, false, "longer than"},
      {"mqtt://" + std::string(254, 'a'), nullptr, 0, false, "host is longer than 253"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto address = mqtt::parse_broker_url(c.url, &error);
    if (!c.host) {
      EXPECT_FALSE(address) << c.url;
      EXPECT_NE(error.find(c.why), std::string::npos) << c.url << " -> " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(address) << c.url << ": " << error;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->tls, c.tls) << c.url;
  }
}

// The board is a topic level: a '/', '+' or '#' in it would publish elsewhere or subscribe wide.
TEST(MqttSettings, BoardIdsAndTopics) {
  for (const char* good : {"gate-3", "B.7_x", "a"})
    EXPECT_EQ(mqtt::check_board_id(good), "") << good;
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("+"),
                                 std::string("#"), std::string("sp ace"), std::string(65, 'x')}) {
    EXPECT_NE(mqtt::check_board_id(bad), "") << bad;
  }
  EXPECT_EQ(mqtt::board_of_topic(mqtt::reports_topic("gate-3")), "gate-3");
  for (const char* bad :
       {"tripline//reports", "tripline/a/b/reports", "tripline/a/status", "x/a/reports"}) {
    EXPECT_EQ(mqtt::board_of_topic(bad), "") << bad;
  }
}

TEST(MqttSettings, PasswordFromFileOrEnvironment) {
  const std::string dir = testsupport::make_temp_dir("password");
  std::string error;
  { std::ofstream(dir + "/pw") << "s3cret\r\nsecond line\n"; }
  EXPECT_EQ(mqtt::read_password(dir + "/pw", "TRIPLINE_TEST_PW", &error).value_or("?"), "s3cret");
  { std::ofstream(dir + "/long") << std::string(mqtt::kMaxCredentialBytes + 1, 'p'); }
  EXPECT_FALSE(mqtt::read_password(dir + "/long", nullptr, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos);
  EXPECT_EQ(error.find("ppp"), std::string::npos)
      << "the password itself must not be in the message";
  EXPECT_FALSE(mqtt::read_password(dir + "/missing", nullptr, &error));
  EXPECT_NE(error.find("cannot read the password file"), std::string::npos) << error;
  error.clear();
  unsetenv("TRIPLINE_TEST_PW");
  EXPECT_FALSE(mqtt::read_password("", "TRIPLINE_TEST_PW", &error));
  EXPECT_EQ(error, "");  // no password is not an error
  setenv("TRIPLINE_TEST_PW", "from-env", 1);
  EXPECT_EQ(mqtt::read_password("", "TRIPLINE_TEST_PW", &error).value_or("?"), "from-env");
  unsetenv("TRIPLINE_TEST_PW");
}

TEST(Metrics, ExpositionTextAndRejectionReasons) {
  EXPECT_EQ(receiver::rejection_reason("short message: 10 of 1024 bytes"), "short");
  EXPECT_EQ(receiver::rejection_reason("long message: 2000 bytes"), "long");
  EXPECT_EQ(receiver::rejection_reason("malformed message: no zero byte"), "malformed");
  EXPECT_EQ(receiver::rejection_reason("count message out of order; report dropped"),
            "out_of_order");
  EXPECT_EQ(receiver::rejection_reason("report cut short: a new one began at fps"), "out_of_order");
  receiver::MetricsSnapshot s;
  s.crossings = 317;
  s.fps = 25;
  s.rejected["malformed"] = 2;
  s.seconds_since_last_report = 1.5;
  const std::string without_mqtt = receiver::metrics_text(s);
  for (const char* line :
       {"# TYPE tripline_crossings_total counter\ntripline_crossings_total 317\n",
        "# TYPE tripline_fps gauge\ntripline_fps 25\n",
        "tripline_messages_rejected_total{reason=\"malformed\"} 2\n",
        "tripline_messages_rejected_total{reason=\"short\"} 0\n",
        "tripline_seconds_since_last_report 1.500\n", "tripline_last_seq 0\n"}) {
    EXPECT_NE(without_mqtt.find(line), std::string::npos) << line << "\n" << without_mqtt;
  }
  EXPECT_EQ(without_mqtt.find("tripline_broker_connected"), std::string::npos);
  // With MQTT: the board on every series, and what went to the broker.
  s.board = "gate-3";
  s.mqtt_enabled = true;
  s.outbox_reports = 7;
  s.reports_published = 12;
  s.reports_acknowledged = 10;
  s.reports_dropped = 1;
  s.last_seq = 42;
  const std::string with_mqtt = receiver::metrics_text(s);
  for (const char* line :
       {"tripline_crossings_total{board=\"gate-3\"} 317\n",
        "tripline_messages_rejected_total{board=\"gate-3\",reason=\"malformed\"} 2\n",
        "tripline_outbox_reports{board=\"gate-3\"} 7\n",
        "tripline_broker_connected{board=\"gate-3\"} 0\n",
        "# TYPE tripline_reports_published_total counter\n"
        "tripline_reports_published_total{board=\"gate-3\"} 12\n",
        "tripline_reports_acknowledged_total{board=\"gate-3\"} 10\n",
        "tripline_reports_dropped_total{board=\"gate-3\"} 1\n",
        "# TYPE tripline_last_seq gauge\ntripline_last_seq{board=\"gate-3\"} 42\n"}) {
    EXPECT_NE(with_mqtt.find(line), std::string::npos) << line << "\n" << with_mqtt;
  }
  // Every sample line carries the label.
  std::istringstream lines(with_mqtt);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(line.find("{board=\"gate-3\""), std::string::npos) << line;
  }
  std::string address;
  int port = 0;
  EXPECT_EQ(receiver::parse_listen_address("127.0.0.1:9101", &address, &port), "");
  EXPECT_EQ(port, 9101);
  for (const char* bad :
       {"9101", ":9101", "localhost:9101", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999"}) {
    EXPECT_NE(receiver::parse_listen_address(bad, &address, &port), "") << bad;
  }
}

// A broker delivers a board's reports in order, but after a reconnect it may deliver some again,
// and after a receiver's restart a late one may fill a gap.
TEST(Fleet, CountsEachReportOnceAndKeepsItsGaps) {
  fleet::Fleet f;
  using O = fleet::Fleet::Outcome;
  const struct {
    const char* board;
    uint64_t seq;
    int64_t total;
    O outcome;
    const char* missing_after;  // the board's missing ranges after this report
  } steps[] = {
      {"a", 1, 2, O::taken, ""},         {"a", 2, 5, O::taken, ""},
      {"b", 7, 1, O::taken, ""},  // b restarted its receiver elsewhere
      {"a", 2, 5, O::duplicate, ""},     {"a", 1, 2, O::duplicate, ""},
      {"a", 3, 6, O::taken, ""},         {"a", 9, 9, O::taken, "4-8"},  // 4 to 8 never came
      {"a", 6, 7, O::filled, "4-5,7-8"}, {"a", 6, 7, O::duplicate, "4-5,7-8"},
      {"a", 4, 6, O::filled, "5,7-8"},   {"a", 8, 8, O::filled, "5,7"},
      {"b", 7, 1, O::duplicate, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.board) + " " + std::to_string(s.seq));
    EXPECT_EQ(f.add({s.board, s.seq, 0, 0, 0, 0, s.total}).outcome, s.outcome);
    EXPECT_EQ(fleet::ranges_text(f.boards().at(s.board).missing), s.missing_after);
  }
  const auto& a = f.boards().at("a");
  EXPECT_EQ(a.last_seq, 9u);
  EXPECT_EQ(a.total, 9) << "the total of the newest report, not of a late one";
  EXPECT_EQ(a.reports, 7);
  EXPECT_EQ(a.duplicates, 3);
  EXPECT_EQ(a.gaps, 2);
  // The state, written and read back, goes on the same: a restart neither forgets a gap nor
  // counts a report twice.
  std::string error;
  auto again = fleet::Fleet::from_state_json(f.state_json(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->state_json(), f.state_json());
  EXPECT_EQ(again->add({"a", 9, 0, 0, 0, 0, 9}).outcome, O::duplicate);
  EXPECT_EQ(again->add({"a", 5, 0, 0, 0, 0, 9}).outcome, O::filled);
  EXPECT_EQ(again->boards().at("a").gaps, 1);
  EXPECT_NE(f.state_json().find("\"a\":{\"seq\":9,\"total\":9,\"reports\":7,\"duplicates\":3,"
                                "\"gaps\":2,\"missing\":[[5,5],[7,7]]"),
            std::string::npos)
      << f.state_json();
  for (const char* bad :
       {"", "{}", "{\"version\":2,\"boards\":{}}", "{\"version\":1,\"boards\":{\"a\":{\"seq\":3}}}",
        "{\"version\":1,\"boards\":{\"a\":{\"seq\":3,\"total\":0,\"reports\":0,"
        "\"duplicates\":0,\"gaps\":1,\"last_time_ms\":0,\"missing\":[[3,3]]}}}"}) {
    EXPECT_FALSE(fleet::Fleet::from_state_json(bad, &error)) << bad;
  }
}

}  // namespace
