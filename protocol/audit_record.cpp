/*
 * Turns an audit window into one line of JSON and back. Writing uses an ordered object, so the
 * keys come out in the order they are assigned. Reading passes the numbers through whole() and
 * position(), which check type and range, and gives a record only when all of them hold. The keys
 * time and ratio are written but not checked on reading, as both follow from other fields.
 */
#include "audit_record.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "report_record.h"

namespace protocol {

namespace {

using Json = nlohmann::ordered_json;

// Stores the integer under key in *out only if it fits T, and otherwise leaves *out alone. Signed
// and unsigned values are compared each in their own type, so 3000000000 is refused for an int32_t
// instead of wrapping. A number written as 7.0 is a float to the library and is refused.
template <typename T>
bool whole(const nlohmann::json& j, const char* key, T* out) {
  const auto item = j.find(key);
  if (item == j.end() || !item->is_number_integer()) return false;
  if (item->is_number_unsigned()) {
    const auto v = item->template get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<T>::max())) return false;
    *out = T(v);
    return true;
  }
  const auto v = item->template get<int64_t>();
  // For an unsigned T the minimum is 0, which refuses -1.
  if (v < int64_t(std::numeric_limits<T>::min()) ||
      (v > 0 && uint64_t(v) > uint64_t(std::numeric_limits<T>::max())))
    return false;
  *out = T(v);
  return true;
}

// A line position or null.
bool position(const nlohmann::json& j, const char* key, std::optional<int32_t>* out) {
  const auto item = j.find(key);
  // A missing key is an error, while an explicit null is a valid position that is not known.
  if (item == j.end()) return false;
  if (item->is_null()) {
    out->reset();
    return true;
  }
  int32_t v = 0;
  if (!whole(j, key, &v) || v < 0 || v > 1920) return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<double> capture_ratio(int64_t counter, int64_t reference) {
  // Keeps the division from a zero reference: 1 of 4 gives 0.25, 0 of 0 gives none.
  if (reference <= 0) return std::nullopt;
  return double(counter) / double(reference);
}

std::string audit_record_json(const AuditRecord& r) {
  Json j;
  j["board"] = r.board;
  j["seq"] = r.seq;
  j["time"] = utc_time_text(r.time_ms);
  j["time_ms"] = r.time_ms;
  j["window_ms"] = r.window_ms;
  j["left"] = r.left ? Json(*r.left) : Json(nullptr);
  j["right"] = r.right ? Json(*r.right) : Json(nullptr);
  j["counter"] = r.counter;
  j["reference"] = r.reference;
  const auto ratio = capture_ratio(r.counter, r.reference);
  j["ratio"] = ratio ? Json(*ratio) : Json(nullptr);
  j["counter_total"] = r.counter_total;
  j["reference_total"] = r.reference_total;
  j["lists"] = r.lists;
  j["lost"] = r.lost;
  return j.dump();
}

std::optional<AuditRecord> parse_audit_record(const std::string& text, std::string* error) {
  auto refuse = [&](const std::string& why) -> std::optional<AuditRecord> {
    if (error) *error = why;
    return std::nullopt;
  };
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse("not a JSON object");
  AuditRecord r;
  const auto board = j.find("board");
  if (board == j.end() || !board->is_string()) return refuse("\"board\" is not a string");
  r.board = board->get<std::string>();
  // The whole list is evaluated before the loop starts, so r is filled by then and the loop only
  // looks for the first failed check, whose key the error names. The counts are signed and whole()
  // accepts negative values for them, hence the extra tests against 0.
  for (const auto& [key, ok] :
       {std::pair<const char*, bool>{"seq", whole(j, "seq", &r.seq)},
        {"time_ms", whole(j, "time_ms", &r.time_ms)},
        {"window_ms", whole(j, "window_ms", &r.window_ms) && r.window_ms >= 0},
        {"left", position(j, "left", &r.left)},
        {"right", position(j, "right", &r.right)},
        {"counter", whole(j, "counter", &r.counter) && r.counter >= 0},
        {"reference", whole(j, "reference", &r.reference) && r.reference >= 0},
        {"counter_total", whole(j, "counter_total", &r.counter_total) && r.counter_total >= 0},
        {"reference_total",
         whole(j, "reference_total", &r.reference_total) && r.reference_total >= 0},
        {"lists", whole(j, "lists", &r.lists)},
        {"lost", whole(j, "lost", &r.lost)}})
    if (!ok) return refuse(std::string("\"") + key + "\" is missing or out of range");
  return r;
}

}  // namespace protocol
