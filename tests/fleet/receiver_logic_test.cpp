// The receiver's fleet parts without a broker: outbox records and their recovery, the state
// file, the MQTT settings, the metrics text and the fleet's de-duplication.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "atomic_file.h"
#include "fleet_logic.h"
#include "metrics.h"
#include "mqtt_settings.h"
#include "outbox.h"
#include "process.h"
#include "state_file.h"

namespace {

using receiver::Record;

std::string records_text(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) text += receiver::encode_record(r);
  return text;
}

// A crash mid-append, a flipped byte or a stray line must cost only the records from there on,
// never the whole records before them.
TEST(OutboxRecovery, KeepsWholeRecordsUpToTheFirstBadOne) {
  const std::string two = records_text({{1, "{\"a\":1}"}, {2, "{\"b\":2}"}});
  const std::string third = receiver::encode_record({3, "{\"c\":3}"});
  std::string flipped = two + third;
  flipped[two.size() + 13] ^= 1;  // inside the third payload
  const struct {
    const char* name;
    std::string bytes;
    std::size_t records;
    bool problem;
  } cases[] = {
      {"empty", "", 0, false},
      {"whole", two + third, 3, false},
      {"torn tail", two + third.substr(0, third.size() - 3), 2, true},
      {"torn just before the line break", two + third.substr(0, third.size() - 1), 2, true},
      {"flipped payload byte", flipped, 2, true},
      {"no checksum", two + "3 {\"c\":3}\n", 2, true},
      {"seq not rising", two + receiver::encode_record({2, "{}"}), 2, true},
      {"leading zero seq", two + "03 " + third.substr(2), 2, true},
      {"zero bytes", two + std::string(40, '\0'), 2, true},
  };
  for (const auto& c : cases) {
    const receiver::Recovered r = receiver::recover_records(c.bytes);
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    EXPECT_EQ(!r.problem.empty(), c.problem) << c.name << ": " << r.problem;
    EXPECT_EQ(r.good_bytes, c.records == 0   ? 0
                            : c.records == 2 ? two.size()
                                             : (two + third).size())
        << c.name;
  }
  EXPECT_EQ(receiver::recover_records(two + third).records[2], (Record{3, "{\"c\":3}"}));
}

struct OutboxFile : ::testing::Test {
  std::string dir = testsupport::make_temp_dir("outbox");
  std::string path = dir + "/outbox";
  std::vector<std::string> warnings;
  std::vector<uint64_t> seqs(const receiver::Outbox& o) {
    std::vector<uint64_t> out;
    for (const Record& r : o.records()) out.push_back(r.seq);
    return out;
  }
};

// What was appended is on disk before the broker hears of it; a restart gets it back, minus
// what the broker acknowledged, and a torn tail is cut off the file itself.
TEST_F(OutboxFile, ReopenKeepsUnacknowledgedAndCutsATornTail) {
  {
    receiver::Outbox o(path, 100, 0, &warnings);
    for (uint64_t s = 1; s <= 4; ++s)
      EXPECT_TRUE(o.append({s, "{\"n\":" + std::to_string(s) + "}"}).empty());
  }
  { std::ofstream(path, std::ios::app) << "5 0000"; }  // killed mid-append
  receiver::Outbox o(path, 100, /*acked=*/2, &warnings);
  EXPECT_EQ(seqs(o), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(o.last_seq(), 4u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("torn last record"), std::string::npos) << warnings[0];
  EXPECT_EQ(receiver::recover_records(testsupport::read_file(path)).problem, "");
  // Acknowledging everything leaves an empty file: it never grows past what waits.
  o.pop_front();
  o.pop_front();
  EXPECT_EQ(testsupport::read_file(path), "");
  EXPECT_TRUE(o.append({5, "{}"}).empty());
  EXPECT_EQ(testsupport::read_file(path), receiver::encode_record({5, "{}"}));
}

// A full outbox drops its oldest report and says so, on append and when reopened smaller.
TEST_F(OutboxFile, BoundedDropsTheOldestAndSaysSo) {
  {
    receiver::Outbox o(path, 3, 0, &warnings);
    for (uint64_t s = 1; s <= 3; ++s) EXPECT_TRUE(o.append({s, "{}"}).empty());
    const auto lines = o.append({4, "{}"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dropped the oldest, seq 1"), std::string::npos) << lines[0];
    EXPECT_EQ(seqs(o), (std::vector<uint64_t>{2, 3, 4}));
  }
  receiver::Outbox o(path, 2, 0, &warnings);
  EXPECT_EQ(seqs(o), (std::vector<uint64_t>{3, 4}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("dropped the oldest 2 (seq 1 to 2)"), std::string::npos)
      << warnings[0];
}

TEST(StateFile, ParsesOnlyWholeValidFiles) {
  const std::string good = "tripline-receiver-state 1\nnext_seq 42\ntotal 317\nacked 40\n";
  std::string error;
  const auto state = receiver::parse_state(good, &error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->next_seq, 42u);
  EXPECT_EQ(state->total, 317);
  EXPECT_EQ(state->acked, 40u);
  EXPECT_EQ(receiver::format_state(*state), good);
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"", "does not start"},
      {"tripline-receiver-state 2\nnext_seq 1\ntotal 0\nacked 0\n", "does not start"},
      {"tripline-receiver-state 1\nnext_seq 1\ntotal 0\n", "incomplete"},
      {"tripline-receiver-state 1\nnext_seq 1\ntotal -3\nacked 0\n", "no number"},
      {"tripline-receiver-state 1\nnext_seq 1\ntotal 99999999999999999999\nacked 0\n", "no number"},
      {"tripline-receiver-state 1\nnext_seq 1\ntotal 9223372036854775808\nacked 0\n",
       "out of range"},
      {"tripline-receiver-state 1\nnext_seq 0\ntotal 0\nacked 0\n", "next_seq is 0"},
      {"tripline-receiver-state 1\nnext_seq 5\ntotal 0\nacked 5\n", "not below"},
      {"tripline-receiver-state 1\nnext_seq 5\nnext_seq 6\ntotal 0\nacked 0\n", "repeated"},
      {"tripline-receiver-state 1\nnext_seq 5\ntotal 0\nacked 0\nextra 1\n", "unknown"},
  };
  for (const auto& c : bad) {
    error.clear();
    EXPECT_FALSE(receiver::parse_state(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(StateFile, MissingIsFreshAndSavedReadsBack) {
  const std::string dir = testsupport::make_temp_dir("state");
  std::string error;
  const auto fresh = receiver::load_state(dir + "/state", &error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_EQ(fresh->next_seq, 1u);
  EXPECT_EQ(receiver::save_state(dir + "/state", {9, 12, 8}), "");
  EXPECT_EQ(receiver::load_state(dir + "/state", &error)->total, 12);
  { std::ofstream(dir + "/state") << "garbage"; }
  EXPECT_FALSE(receiver::load_state(dir + "/state", &error));
  EXPECT_NE(error.find(dir + "/state: "), std::string::npos) << error;
}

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
        "tripline_seconds_since_last_report 1.500\n"}) {
    EXPECT_NE(without_mqtt.find(line), std::string::npos) << line << "\n" << without_mqtt;
  }
  EXPECT_EQ(without_mqtt.find("tripline_broker_connected"), std::string::npos);
  s.mqtt_enabled = true;
  s.outbox_reports = 7;
  const std::string with_mqtt = receiver::metrics_text(s);
  EXPECT_NE(with_mqtt.find("tripline_outbox_reports 7\n"), std::string::npos);
  EXPECT_NE(with_mqtt.find("tripline_broker_connected 0\n"), std::string::npos);
  std::string address;
  int port = 0;
  EXPECT_EQ(receiver::parse_listen_address("127.0.0.1:9101", &address, &port), "");
  EXPECT_EQ(port, 9101);
  for (const char* bad :
       {"9101", ":9101", "localhost:9101", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999"}) {
    EXPECT_NE(receiver::parse_listen_address(bad, &address, &port), "") << bad;
  }
}

// A broker delivers a board's reports in order, but after a reconnect it may deliver some again.
TEST(Fleet, CountsEachReportOnceAndNotesGaps) {
  fleet::Fleet f;
  using O = fleet::Fleet::Outcome;
  const struct {
    const char* board;
    uint64_t seq;
    int64_t total;
    O outcome;
  } steps[] = {
      {"a", 1, 2, O::taken},     {"a", 2, 5, O::taken},
      {"b", 7, 1, O::taken},  // b restarted its receiver elsewhere
      {"a", 2, 5, O::duplicate}, {"a", 1, 2, O::duplicate},
      {"a", 3, 6, O::taken},     {"a", 6, 9, O::taken},  // 4 and 5 were dropped by a full outbox
      {"b", 7, 1, O::duplicate},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(f.add({s.board, s.seq, 0, 0, 0, 0, s.total}), s.outcome) << s.board << " " << s.seq;
  }
  const auto& a = f.boards().at("a");
  EXPECT_EQ(a.last_seq, 6u);
  EXPECT_EQ(a.total, 9);
  EXPECT_EQ(a.reports, 4);
  EXPECT_EQ(a.duplicates, 2);
  EXPECT_EQ(a.gaps, 2);
  EXPECT_EQ(f.boards().at("b").gaps, 0);
  EXPECT_NE(f.totals_json().find(
                "\"a\":{\"seq\":6,\"total\":9,\"reports\":4,\"duplicates\":2,\"gaps\":2"),
            std::string::npos)
      << f.totals_json();
}

}  // namespace
