/*
 * Turns the two line positions into one line of JSON and back. Writing puts out both keys, with
 * null for an unset position; reading takes null and a missing key alike, and one bad value
 * refuses the whole text.
 */
#include "line_state.h"

#include <nlohmann/json.hpp>

#include "command.h"

namespace protocol {

using nlohmann::json;

std::string format_state(const LineState& state) {
  json value = json::object();
  value["left"] = state.left ? json(*state.left) : json(nullptr);
  value["right"] = state.right ? json(*state.right) : json(nullptr);
  return value.dump() + "\n";
}

StateParse parse_state(const std::string& text) {
  // The false turns exceptions off: a syntax error gives a discarded value.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {std::nullopt, "not a JSON object"};
  LineState state;
  for (const char* key : {"left", "right"}) {
    const auto item = value.find(key);
    if (item == value.end() || item->is_null()) continue;
    // 18446744073709551615 becomes -1 as int64_t, so it is refused too.
    if (!item->is_number_integer() || item->get<int64_t>() < 0 ||
        item->get<int64_t>() > kLineNotPlaced) {
      return {std::nullopt,
              std::string("\"") + key + "\" must be null or a whole number 0 to 1920"};
    }
    (std::string(key) == "left" ? state.left : state.right) = int32_t(item->get<int64_t>());
  }
  return {state, ""};
}

}  // namespace protocol
