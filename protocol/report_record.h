// One telemetry report as tripline-receiver took it (telemetry_message.h makes one of four
// messages), numbered and stamped, in its two JSON forms. tripline-receiver writes both; the
// console and tripline-demo read the JSON lines, tripline-fleet reads the MQTT message.
//
// The MQTT message on tripline/<board>/reports, keys in this order:
//   {"board":"gate-3","seq":42,"time":"2026-12-18T20:51:02.123Z","time_ms":1797627062123,
//    "fps":25,"current":3,"count":2,"total":317}
// seq rises by one per report and never repeats for a board, across restarts; a consumer drops
// a message whose seq it has already seen. time is when the receiver took the report, in UTC.
//
// A line of tripline-receiver --jsonl, keys in alphabetical order:
//   {"count":2,"current":3,"fps":25,"time":"2026-12-18T21:51:02","time_ms":1797627062123,
//    "time_utc":"2026-12-18T20:51:02.123Z","total":317}
// time is the receiver's local time without a zone, to the second, as lines have always had it;
// time_ms (milliseconds since the Unix epoch) and time_utc say the same moment without doubt.
// Lines of older receivers have no time_ms and no time_utc: their time is read as local time.
//
// In both, total is the running sum of count over the board's reports.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace protocol {

struct ReportRecord {
  std::string board;    // the board's MQTT name; "" in a JSON line
  uint64_t seq = 0;     // from 1; 0 in a JSON line
  int64_t time_ms = 0;  // milliseconds since the Unix epoch
  int32_t fps = 0;
  int32_t current = 0;
  int32_t count = 0;
  int64_t total = 0;
};

// "2026-12-18T20:51:02.123Z".
std::string utc_time_text(int64_t time_ms);
// "2026-12-18T21:51:02" in the machine's zone (TZ).
std::string local_time_text(int64_t time_ms);
// That text back as seconds since the epoch; none when it is not exactly of that form.
std::optional<int64_t> parse_local_time(const std::string& text);

std::string report_message_json(const ReportRecord& report);
// None, with *error saying why, when a field is missing, of a wrong type or out of range.
std::optional<ReportRecord> parse_report_message(const std::string& text, std::string* error);

// The JSON line, without its line break.
std::string report_line_json(const ReportRecord& report);
// A line of either age; none, with *error, when it is not a report.
std::optional<ReportRecord> parse_report_line(const std::string& text, std::string* error);

// {"fps":25,"current":3,"count":2,"total":317}: the counts of a report under their own names,
// for a page that shows them.
nlohmann::json report_counts_json(const ReportRecord& report);

}  // namespace protocol
