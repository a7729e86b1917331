// tripline-fleet's PostgreSQL sink against the real thing: Debian's PostgreSQL 15 and mosquitto
// started here, reports of several boards through real receivers, two sinks in one share group.
// Each report is one row however the run goes: a sink, the database or the broker killed -9 in
// the middle of it and started again. Board names that are no board's (quotes, semicolons, a
// megabyte, bytes that are not UTF-8) are refused, never run.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "broker_rig.h"
#include "http_client.h"
#include "loopback.h"
#include "postgres_server.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using fleettest::Broker;
using testsupport::PostgresServer;
using testsupport::Process;
using testsupport::read_file;
using testsupport::wait_until;

constexpr const char* kGroup = "tripline-sinks";

struct Board {
  std::string name;
  int port = 0;
  std::unique_ptr<Process> receiver;
  int sent = 0;
  int64_t total = 0;
};

struct SinkTest : ::testing::Test {
  void SetUp() override {
    if (!fleettest::have_mosquitto())
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    if (const std::string why = PostgresServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Saved on every change, so that a broker killed -9 keeps what it acknowledged.
    broker = std::make_unique<Broker>(dir, "autosave_on_changes true\n");
    pg = std::make_unique<PostgresServer>(dir);
  }

  std::string dir = testsupport::make_temp_dir("sink");
  std::unique_ptr<Broker> broker;
  std::unique_ptr<PostgresServer> pg;
  std::vector<Board> boards;
  std::unique_ptr<Process> sinks[2];
  int metrics_ports[2] = {testsupport::free_loopback_port(), testsupport::free_loopback_port()};

  void add_boards(int n) {
    for (int i = 0; i < n; ++i) {
      Board b;
      b.name = "gate-" + std::to_string(i + 1);
      b.port = testsupport::free_loopback_port();
      b.receiver = std::make_unique<Process>(
          std::vector<std::string>{"tripline-receiver", "--port", std::to_string(b.port), "--mqtt",
                                   broker->url(), "--board", b.name, "--data-dir",
                                   dir + "/data-" + b.name},
          testsupport::Env{}, dir + "/receiver-" + b.name + ".log");
      ASSERT_TRUE(wait_until([&] { return fleettest::port_open(b.port); }, 10s));
      boards.push_back(std::move(b));
    }
  }
  // In the share group, or (share false) each with a subscription of its own: then both take
  // every report, and the table keeps one of each.
  bool share = true;
  std::string linger_ms = "20";
  void start_sink(int i) {
    const std::string id = "sink-" + std::to_string(i);
    std::vector<std::string> argv{"tripline-fleet",
                                  "--mqtt",
                                  broker->url(),
                                  "--client-id",
                                  id,
                                  "--state",
                                  dir + "/" + id + ".json",
                                  "--postgres",
                                  pg->url(),
                                  "--quiet",
                                  "--linger-ms",
                                  linger_ms,
                                  "--metrics",
                                  "127.0.0.1:" + std::to_string(metrics_ports[i])};
    if (share) argv.insert(argv.end(), {"--share", kGroup});
    sinks[i] = std::make_unique<Process>(argv, testsupport::Env{}, dir + "/" + id + ".log");
  }
  void start_sinks() {
    for (int i = 0; i < 2; ++i) start_sink(i);
    const std::string topic =
        std::string(share ? std::string("$share/") + kGroup + "/" : "") + "tripline/+/reports";
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(broker->subscribed("sink-" + std::to_string(i), topic)) << broker->log();
  }
  // One report from every board.
  void send_round() {
    for (Board& b : boards) {
      const int count = (b.sent % 3) + 1;
      ASSERT_TRUE(fleettest::send_report(b.port, 25, 1, count));
      ++b.sent;
      b.total += count;
    }
  }
  int64_t rows() {
    try {
      return std::stoll(pg->query("SELECT count(*) FROM reports"));
    } catch (const std::exception&) {
      return -1;  // no table yet, or the database away
    }
  }
  int64_t sent() const {
    int64_t n = 0;
    for (const Board& b : boards) n += b.sent;
    return n;
  }
  std::string logs() {
    return read_file(dir + "/sink-0.log") + read_file(dir + "/sink-1.log") + pg->log();
  }
  // Every report of every board in the table once: as many rows as seqs, none missing, and the
  // crossings add up to what was sent.
  void expect_each_report_once() {
    ASSERT_TRUE(wait_until([&] { return rows() == sent(); }, 60s))
        << rows() << " rows of " << sent() << ":\n"
        << pg->query(
               "SELECT board, string_agg(seq::text, ',' ORDER BY seq) FROM reports "
               "GROUP BY board ORDER BY board")
        << "\n"
        << logs();
    for (const Board& b : boards) {
      EXPECT_EQ(pg->query("SELECT count(*), max(seq), sum(count), max(total) FROM reports "
                          "WHERE board = '" +
                          b.name + "'"),
                std::to_string(b.sent) + "|" + std::to_string(b.sent) + "|" +
                    std::to_string(b.total) + "|" + std::to_string(b.total))
          << b.name;
    }
    EXPECT_EQ(pg->query("SELECT count(*) FROM report_gaps"), "0");
  }
  int64_t metric(int sink, const std::string& name) {
    const auto reply =
        testsupport::http_request(uint16_t(metrics_ports[sink]),
                                  testsupport::http_get(uint16_t(metrics_ports[sink]), "/metrics"));
    std::smatch m;
    if (!std::regex_search(reply.body, m, std::regex("\n" + name + " ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
};

TEST_F(SinkTest, TwoSinksOfOneGroupStoreEachReportOnceAndSayWhatTheyWrote) {
  add_boards(3);
  start_sinks();
  for (int round = 0; round < 6; ++round) send_round();
  expect_each_report_once();
  // The group split the reports, and the metrics account for every row.
  const int64_t first = metric(0, "tripline_sink_rows_written_total"),
                second = metric(1, "tripline_sink_rows_written_total");
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_EQ(first + second, sent());
  EXPECT_GE(metric(0, "tripline_sink_batches_total"), 1);
  EXPECT_EQ(metric(0, "tripline_sink_pending_rows"), 0);
  EXPECT_EQ(metric(0, "tripline_sink_database_up"), 1);
  // The views an operator queries.
  EXPECT_EQ(pg->query("SELECT sum(crossings) FROM crossings_per_hour WHERE board = 'gate-1'"),
            std::to_string(boards[0].total));
  EXPECT_EQ(pg->query("SELECT board, seq FROM board_last_report ORDER BY board"),
            "gate-1|6\ngate-2|6\ngate-3|6");
  EXPECT_EQ(pg->query("SELECT version FROM tripline_schema"), "1");
}

// What is killed -9 in the middle of a run, and started again.
enum class Victim { sink, postgres, broker };

struct SinkCrashTest : SinkTest, ::testing::WithParamInterface<Victim> {};

TEST_P(SinkCrashTest, EachReportIsStoredOnceThroughAKill) {
  // mosquitto 2.0.11 does not save shared subscriptions: after its restart a group has no
  // members until they subscribe again, and what is published meanwhile reaches nobody. Through
  // the broker's kill the sinks keep subscriptions of their own, which it does save.
  share = GetParam() != Victim::broker;
  // Batches that wait long enough for the kill to find reports taken, not yet committed.
  linger_ms = "1000";
  add_boards(3);
  start_sinks();
  for (int round = 0; round < 4; ++round) send_round();
  if (GetParam() == Victim::broker) {
    // mosquitto 2.0.11 saves a message that it hands straight to a connected subscriber only
    // with its next change of another kind: killed before that, it has acknowledged the
    // receivers reports that it no longer has. So the broker dies once those are stored (its
    // file may still hold them as unacknowledged: delivered again, kept once).
    ASSERT_TRUE(wait_until([&] { return rows() == sent(); }, 30s)) << logs();
  } else {
    ASSERT_TRUE(wait_until([&] { return metric(0, "tripline_sink_pending_rows") > 0; }, 10s));
  }
  switch (GetParam()) {
    case Victim::sink: sinks[0]->kill(); break;
    case Victim::postgres: pg->kill(); break;
    case Victim::broker: broker->kill(); break;
  }
  for (int round = 0; round < 3; ++round) send_round();
  switch (GetParam()) {
    case Victim::sink: start_sink(0); break;
    case Victim::postgres: pg->start(); break;
    case Victim::broker: broker->start(); break;
  }
  for (int round = 0; round < 3; ++round) send_round();
  expect_each_report_once();
  EXPECT_TRUE(sinks[0]->running() && sinks[1]->running()) << logs();
}

INSTANTIATE_TEST_SUITE_P(Kill9, SinkCrashTest,
                         ::testing::Values(Victim::sink, Victim::postgres, Victim::broker),
                         [](const auto& victim) {
                           switch (victim.param) {
                             case Victim::sink: return std::string("Sink");
                             case Victim::postgres: return std::string("Postgres");
                             case Victim::broker: return std::string("Broker");
                           }
                           return std::string();
                         });

TEST_F(SinkTest, HostileBoardNamesAreRefusedNeverRun) {
  start_sinks();
  const std::string big = dir + "/big.json", bad_utf8 = dir + "/bad-utf8.json";
  std::ofstream(big)
      << R"({"board":")" << std::string(1 << 20, 'a')
      << R"(","seq":1,"time":"x","time_ms":1,"fps":1,"current":1,"count":1,"total":1})";
  std::ofstream(bad_utf8) << "{\"board\":\"gate-\xff\xfe\",\"seq\":1,\"time\":\"x\",\"time_ms\":1,"
                             "\"fps\":1,\"current\":1,\"count\":1,\"total\":1}";
  auto report = [](const std::string& board, int seq) {
    return R"({"board":")" + board + R"(","seq":)" + std::to_string(seq) +
           R"(,"time":"x","time_ms":1797627062123,"fps":25,"current":1,"count":1,"total":1})";
  };
  const std::string drop = "x'); DROP TABLE reports; --";
  struct Publish {
    std::string topic, message, file;
  };
  const std::vector<Publish> hostile = {
      {"tripline/" + drop + "/reports", report(drop, 1), ""},
      {"tripline/gate-9/reports", report("gate-9\"; DELETE FROM reports; --", 1), ""},
      {"tripline/gate-9;DELETE/reports", report("gate-9;DELETE", 1), ""},
      {"tripline/" + std::string(60000, 'b') + "/reports", report(std::string(60000, 'b'), 1), ""},
      {"tripline/big/reports", "", big},
      {"tripline/gate-9/reports", "", bad_utf8},
      {"tripline/gate-\xff/reports", report("gate-\xff", 1), ""},
  };
  const std::string port = std::to_string(broker->port());
  for (const Publish& p : hostile) {
    std::vector<std::string> argv{
        fleettest::kMosquittoSub, "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", p.topic};
    argv[0] = "/usr/bin/mosquitto_pub";
    if (p.file.empty()) {
      argv.insert(argv.end(), {"-m", p.message});
    } else {
      argv.insert(argv.end(), {"-f", p.file});
    }
    Process pub(argv, testsupport::Env{}, dir + "/pub.log");
    // A topic that is not UTF-8 the broker refuses itself: mosquitto_pub then fails.
    ASSERT_TRUE(pub.wait_exit(10s)) << p.topic.substr(0, 40);
  }
  // A report behind them all: once it is stored, the sinks have been through the others.
  Process good({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t",
                "tripline/gate-1/reports", "-m", report("gate-1", 1)});
  ASSERT_TRUE(good.wait_exit(10s));
  ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 30s)) << logs();
  EXPECT_EQ(pg->query("SELECT board, seq FROM reports"), "gate-1|1");
  EXPECT_EQ(pg->query("SELECT count(*) FROM pg_tables WHERE tablename = 'reports'"), "1");
  EXPECT_GE(metric(0, "tripline_sink_messages_refused_total") +
                metric(1, "tripline_sink_messages_refused_total"),
            5);
  EXPECT_TRUE(sinks[0]->running() && sinks[1]->running()) << logs();
}

// A database that a newer sink has brought forward is left alone: nothing written, one line.
TEST_F(SinkTest, ASchemaNewerThanTheSinkIsRefused) {
  pg->query(
      "CREATE TABLE tripline_schema (version integer NOT NULL); "
      "INSERT INTO tripline_schema VALUES (99)");
  start_sink(0);
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(dir + "/sink-0.log").find("schema is version 99") != std::string::npos;
      },
      10s))
      << read_file(dir + "/sink-0.log");
  EXPECT_EQ(pg->query("SELECT count(*) FROM pg_tables WHERE tablename = 'reports'"), "0");
  EXPECT_EQ(testsupport::count_lines_with(dir + "/sink-0.log", "schema is version 99"), 1);
}

TEST(SinkSettings, RefusedWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--postgres", "postgresql:///db?password=secret"}, "must not hold the password"},
      {{"--postgres", "postgresql://u:secret@host/db"}, "must not hold the password"},
      {{"--postgres", "host='/tmp"}, "--postgres cannot be read"},
      {{"--share", "a/b"}, "--share must not hold"},
      {{"--share", "a+"}, "--share must not hold"},
      {{"--metrics", "127.0.0.1:9300"}, "--metrics needs --postgres"},
      {{"--postgres", "postgresql:///db", "--metrics", "nowhere"}, "--metrics must be"},
  };
  const std::string dir = testsupport::make_temp_dir("sink-settings");
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tripline-fleet", "--mqtt", "mqtt://127.0.0.1:1", "--state",
                                  dir + "/state.json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process fleet(argv, testsupport::Env{}, dir + "/out.log");
    const auto status = fleet.wait_exit(10s);
    ASSERT_TRUE(status) << c.args[1];
    EXPECT_EQ(WEXITSTATUS(*status), 1) << c.args[1];
    const std::string out = read_file(dir + "/out.log");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    std::remove((dir + "/out.log").c_str());
  }
}

}  // namespace
