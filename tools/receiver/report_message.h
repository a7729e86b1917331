// One report as the fleet sees it: the JSON message on tripline/<board>/reports, e.g.
//   {"board":"gate-3","seq":42,"time":"2026-12-18T20:51:02.123Z","time_ms":1797627062123,
//    "fps":25,"current":3,"count":2,"total":317}
// seq rises by one per report and never repeats for a board, across restarts; a consumer drops
// a message whose seq it has already seen. time is when the receiver took the report (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace receiver {

struct FleetReport {
  std::string board;
  uint64_t seq = 0;
  int64_t time_ms = 0;  // milliseconds since the Unix epoch
  int32_t fps = 0;
  int32_t current = 0;
  int32_t count = 0;
  int64_t total = 0;
};

std::string report_json(const FleetReport& report);
// A message as a consumer reads it; none, with *error, when a field is missing or of a wrong type.
std::optional<FleetReport> parse_report_json(const std::string& text, std::string* error);
// "2026-12-18T20:51:02.123Z".
std::string utc_time_text(int64_t time_ms);

}  // namespace receiver
