/*
 * Writes a fleet report as its JSON message and reads one back. The time goes out twice, as text
 * and as milliseconds; the reader takes the milliseconds and does not look at the text.
 */
#include "report_message.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace receiver {

std::string utc_time_text(int64_t time_ms) {
  // 1797627062123 splits into 1797627062 seconds for the calendar and 123 milliseconds, which are
  // added after the seconds as ".123Z".
  const std::time_t seconds = std::time_t(time_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", int(time_ms % 1000));
  return text;
}

std::string report_json(const FleetReport& r) {
  // Field order fixed by hand, so the message reads the same as the example above.
  nlohmann::ordered_json j;
  j["board"] = r.board;
  j["seq"] = r.seq;
  j["time"] = utc_time_text(r.time_ms);
  j["time_ms"] = r.time_ms;
  j["fps"] = r.fps;
  j["current"] = r.current;
  j["count"] = r.count;
  j["total"] = r.total;
  // dump throws on text that is not valid UTF-8, so board has to be valid.
  return j.dump();
}

std::optional<FleetReport> parse_report_json(const std::string& text, std::string* error) {
  // The false turns exceptions off: broken text gives a discarded value, which is tested below, so
  // bad input becomes an empty result.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto bad = [&](const std::string& why) -> std::optional<FleetReport> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  FleetReport r;
  if (!j.contains("board") || !j["board"].is_string()) return bad("no board");
  r.board = j["board"].get<std::string>();
  // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.5 fail here. 0 is refused
  // because sequence numbers start at 1.
  if (!j.contains("seq") || !j["seq"].is_number_unsigned() || j["seq"].get<uint64_t>() == 0)
    return bad("no seq");
  r.seq = j["seq"].get<uint64_t>();
  // Reads one whole number into a field, converting to that field's own type. A number written
  // with a fraction, such as 25.0, does not count as whole.
  auto integer = [&](const char* key, auto* out) {
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
    *out = j[key].get<std::remove_pointer_t<decltype(out)>>();
    return true;
  };
  if (!integer("time_ms", &r.time_ms) || !integer("fps", &r.fps) ||
      !integer("current", &r.current) || !integer("count", &r.count) ||
      !integer("total", &r.total)) {
    return bad("a number field is missing or not an integer");
  }
  return r;
}

}  // namespace receiver
