// The report record in its two JSON forms: what the receiver writes reads back the same, lines
// of older receivers (local time only) still read, and nothing else passes for a report.
#include "report_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "scoped_variable.h"

namespace {

using protocol::ReportRecord;

// 2026-12-18T20:51:02.123Z
constexpr int64_t kTimeMs = 1797627062123;

// Local times are the machine's; each test fixes the zone it expects and puts the old one back.
struct InZone : testsupport::ScopedVariable {
  explicit InZone(const char* tz) : ScopedVariable("TZ", tz) {}
};

void expect_same(const ReportRecord& a, const ReportRecord& b, const std::string& what) {
  EXPECT_EQ(a.board, b.board) << what;
  EXPECT_EQ(a.seq, b.seq) << what;
  EXPECT_EQ(a.time_ms, b.time_ms) << what;
  EXPECT_EQ(a.fps, b.fps) << what;
  EXPECT_EQ(a.current, b.current) << what;
  EXPECT_EQ(a.count, b.count) << what;
  EXPECT_EQ(a.total, b.total) << what;
}

TEST(ReportRecord, TimesInUtcAndLocal) {
  const InZone zone("CET-1");  // one hour east of UTC, no summer time
  EXPECT_EQ(protocol::utc_time_text(kTimeMs), "2026-12-18T20:51:02.123Z");
  EXPECT_EQ(protocol::utc_time_text(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(protocol::local_time_text(kTimeMs), "2026-12-18T21:51:02");
  EXPECT_EQ(protocol::parse_local_time("2026-12-18T21:51:02"), kTimeMs / 1000);
  for (const char* bad : {"", "2026-12-18 21:51:02", "2026-13-18T21:51:02", "2026-12-18T24:00:00",
                          "2026-12-18T21:51:02Z", "2026-12-18T21:51"}) {
    EXPECT_FALSE(protocol::parse_local_time(bad)) << bad;
  }
}

TEST(ReportRecord, MqttMessageRoundTripsAndRefusesIncompleteOnes) {
  const ReportRecord r{"gate-3", 42, kTimeMs, 25, 3, 2, 317};
  const std::string json = protocol::report_message_json(r);
  EXPECT_EQ(json, R"({"board":"gate-3","seq":42,"time":"2026-12-18T20:51:02.123Z","time_ms":)"
                  R"(1797627062123,"fps":25,"current":3,"count":2,"total":317})");
  std::string error;
  const auto back = protocol::parse_report_message(json, &error);
  ASSERT_TRUE(back) << error;
  expect_same(*back, r, json);
  const std::string rest = R"("time_ms":1,"fps":1,"current":1,"count":1,"total":1)";
  for (const std::string& bad : {
           std::string(""),
           std::string("[1]"),
           R"({"board":"b","seq":0,)" + rest + "}",
           R"({"board":"b","seq":-1,)" + rest + "}",
           R"({"board":3,"seq":1,)" + rest + "}",
           R"({"seq":1,)" + rest + "}",
           std::string(R"({"board":"b","seq":1,"time_ms":1,"fps":1.5,"current":1,"count":1,)"
                       R"("total":1})"),
           std::string(R"({"board":"b","seq":1,"time_ms":1,"fps":4294967296,"current":1,)"
                       R"("count":1,"total":1})"),
           std::string(R"({"board":"b","seq":1,"time_ms":1,"fps":1,"current":1,"count":1})"),
       }) {
    error.clear();
    EXPECT_FALSE(protocol::parse_report_message(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The line keeps the keys it always had (time still local, without a zone) and gains the UTC
// time; a reader takes time_ms, which says the moment whatever the zone of the writer.
TEST(ReportRecord, JsonLineKeepsItsKeysAndGainsTheUtcTime) {
  const InZone zone("CET-1");
  const ReportRecord r{"", 0, kTimeMs, 25, 3, 2, 317};
  const std::string line = protocol::report_line_json(r);
  EXPECT_EQ(line, R"({"count":2,"current":3,"fps":25,"time":"2026-12-18T21:51:02","time_ms":)"
                  R"(1797627062123,"time_utc":"2026-12-18T20:51:02.123Z","total":317})");
  std::string error;
  const auto back = protocol::parse_report_line(line, &error);
  ASSERT_TRUE(back) << error;
  expect_same(*back, r, line);
  // Read in another zone, the same line is the same moment.
  const InZone elsewhere("EST5");
  EXPECT_EQ(protocol::parse_report_line(line, &error)->time_ms, kTimeMs);
  // The record's counts under their own names, for the console's page.
  EXPECT_EQ(protocol::report_counts_json(r).dump(),
            R"({"count":2,"current":3,"fps":25,"total":317})");
}

// Files written by an older receiver hold local time alone: read in the zone they were written.
TEST(ReportRecord, OldLocalTimeLinesReadBack) {
  const InZone zone("CET-1");
  std::string error;
  const auto old = protocol::parse_report_line(
      R"({"count":2,"current":3,"fps":25,"time":"2026-12-18T21:51:02","total":317})", &error);
  ASSERT_TRUE(old) << error;
  expect_same(*old, ReportRecord{"", 0, kTimeMs / 1000 * 1000, 25, 3, 2, 317}, "old line");
}

TEST(ReportRecord, MalformedLinesAreNotReports) {
  const InZone zone("UTC0");
  for (const char* bad : {
           "",
           "not json",
           "[1,2]",
           R"({"count":2,"current":3,"fps":25,"time":"2026-12-18T21:51:02","total":317)",  // cut
           R"({"current":3,"fps":25,"time":"2026-12-18T21:51:02","total":317})",
           R"({"count":"2","current":3,"fps":25,"time":"2026-12-18T21:51:02","total":317})",
           R"({"count":2,"current":3,"fps":2.5,"time":"2026-12-18T21:51:02","total":317})",
           R"({"count":2,"current":3,"fps":2147483648,"time":"2026-12-18T21:51:02","total":1})",
           R"({"count":2,"current":3,"fps":25,"total":317})",
           R"({"count":2,"current":3,"fps":25,"time":"yesterday","total":317})",
           R"({"count":2,"current":3,"fps":25,"time":"2026-12-18T21:51:02Z","total":317})",
           R"({"count":2,"current":3,"fps":25,"time":7,"total":317})",
           R"({"count":2,"current":3,"fps":25,"time_ms":"1","total":317})",
       }) {
    std::string error;
    EXPECT_FALSE(protocol::parse_report_line(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
