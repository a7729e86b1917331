/*
 * Converts a ReportRecord to JSON and back in two forms: a message, which carries board and seq,
 * and a line, which does not. Both share the four count fields through put_counts and
 * count_fields, so a change there reaches both. time_ms is the time that is read back; the text
 * times are written beside it, and a text time is parsed only for a line that has no time_ms. The
 * parsers give nothing, and a reason if the caller passed a place for it, when a field they need
 * is missing or unfit.
 */
#include "report_record.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <limits>

namespace protocol {

namespace {

constexpr const char* kBoard = "board";
constexpr const char* kSeq = "seq";
constexpr const char* kTime = "time";
constexpr const char* kTimeMs = "time_ms";
constexpr const char* kTimeUtc = "time_utc";
constexpr const char* kFps = "fps";
constexpr const char* kCurrent = "current";
constexpr const char* kCount = "count";
constexpr const char* kTotal = "total";

// Whole seconds and the milliseconds after them, also before 1970.
std::time_t seconds_of(int64_t time_ms) {
  // Division rounds toward zero, so a negative remainder takes one more second off: -1 gives
  // second -1 and, from millis_of, 999, that is 23:59:59.999 on the last day of 1969. -1000 has no
  // remainder and gives second -1 with 0.
  return std::time_t(time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0));
}
int millis_of(int64_t time_ms) { return int((time_ms % 1000 + 1000) % 1000); }

// Writes *out only when the field is an integer that T can hold. A fraction, even 5.0, and a
// number in quotes are refused.
template <typename T>
bool integer_field(const nlohmann::json& j, const char* key, T* out) {
  const auto item = j.find(key);
  if (item == j.end() || !item->is_number_integer()) return false;
  // The JSON parser holds a number without a minus sign as unsigned; comparing it that way refuses
  // one above the int64_t range instead of letting it wrap.
  if (item->is_number_unsigned()) {
    const auto value = item->template get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<T>::max())) return false;
    *out = T(value);
    return true;
  }
  const auto value = item->template get<int64_t>();
  // The upper limit is compared as unsigned for positive values only, since -1 converted would
  // look like the largest number. For an unsigned T the lower limit is 0, so negative values are
  // refused.
  if (value < int64_t(std::numeric_limits<T>::min()) ||
      (value > 0 && uint64_t(value) > uint64_t(std::numeric_limits<T>::max())))
    return false;
  *out = T(value);
  return true;
}

// The fields that both forms carry alike.
bool count_fields(const nlohmann::json& j, ReportRecord* r) {
  return integer_field(j, kFps, &r->fps) && integer_field(j, kCurrent, &r->current) &&
         integer_field(j, kCount, &r->count) && integer_field(j, kTotal, &r->total);
}

// A template because the message uses ordered_json and the line plain json, which are different
// types.
template <typename Json>
void put_counts(Json& j, const ReportRecord& r) {
  j[kFps] = r.fps;
  j[kCurrent] = r.current;
  j[kCount] = r.count;
  j[kTotal] = r.total;
}

std::optional<ReportRecord> refuse(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

std::string utc_time_text(int64_t time_ms) {
  const std::time_t seconds = seconds_of(time_ms);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  // n is the length written, 19 for a four-digit year, and so the place where the milliseconds are
  // appended.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", millis_of(time_ms));
  return text;
}

// In the process's own time zone and without milliseconds.
std::string local_time_text(int64_t time_ms) {
  const std::time_t seconds = seconds_of(time_ms);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

std::optional<int64_t> parse_local_time(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  // %n stores how far the scan got; it must match the full 19 characters, so a text with something
  // left over is refused.
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. The -1 in
  // tm_isdst leaves mktime to work out whether summer time applies.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  const std::time_t t = std::mktime(&parts);
  if (t == std::time_t(-1)) return std::nullopt;
  return int64_t(t);
}

std::string report_message_json(const ReportRecord& r) {
  // Field order fixed by hand, so the message reads as the example at the top of the header.
  nlohmann::ordered_json j;
  j[kBoard] = r.board;
  j[kSeq] = r.seq;
  j[kTime] = utc_time_text(r.time_ms);
  j[kTimeMs] = r.time_ms;
  put_counts(j, r);
  return j.dump();
}

std::optional<ReportRecord> parse_report_message(const std::string& text, std::string* error) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse(error, "not a JSON object");
  ReportRecord r;
  const auto board = j.find(kBoard);
  if (board == j.end() || !board->is_string()) return refuse(error, "no board");
  r.board = board->get<std::string>();
  // A seq of 0 is refused like a missing one, so a parsed message has a seq of 1 or more.
  if (!integer_field(j, kSeq, &r.seq) || r.seq == 0) return refuse(error, "no seq");
  if (!integer_field(j, kTimeMs, &r.time_ms) || !count_fields(j, &r))
    return refuse(error, "a number field is missing or not an integer in range");
  return r;
}

std::string report_line_json(const ReportRecord& r) {
  // nlohmann::json keeps its keys sorted: the order the receiver's lines have always had.
  nlohmann::json j;
  j[kTime] = local_time_text(r.time_ms);
  j[kTimeMs] = r.time_ms;
  j[kTimeUtc] = utc_time_text(r.time_ms);
  put_counts(j, r);
  return j.dump();
}

std::optional<ReportRecord> parse_report_line(const std::string& text, std::string* error) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse(error, "not a JSON object");
  ReportRecord r;
  if (!count_fields(j, &r))
    return refuse(error, "a number field is missing or not an integer in range");
  if (j.contains(kTimeMs)) {
    // A time_ms that is present but unfit refuses the line; it does not fall back to the text
    // time.
    if (!integer_field(j, kTimeMs, &r.time_ms)) return refuse(error, "time_ms is not an integer");
    return r;
  }
  // A line of an older receiver: its local time alone.
  const auto time = j.find(kTime);
  const auto seconds = time != j.end() && time->is_string()
                           ? parse_local_time(time->get<std::string>())
                           : std::nullopt;
  if (!seconds) return refuse(error, "no time");
  // The text holds whole seconds, so the milliseconds of such a record are 0.
  r.time_ms = *seconds * 1000;
  return r;
}

nlohmann::json report_counts_json(const ReportRecord& r) {
  nlohmann::json j;
  put_counts(j, r);
  return j;
}

}  // namespace protocol
