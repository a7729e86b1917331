// The console's line state file: the positions the operator placed through the console, kept so
// that they are sent again when tripline comes back. The console writes it (whole, replaced
// atomically); tripline-record and tripline-audit read it to know the lines in force.
//   {"left":N|null,"right":N|null}
// N is a whole number 0..1920 (1920: the line not placed); null: never placed through the
// console. Other keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace protocol {

struct LineState {
  std::optional<int32_t> left;  // none: the operator never placed it through the console
  std::optional<int32_t> right;
};
// The file's text, with a line feed.
std::string format_state(const LineState& state);
struct StateParse {
  std::optional<LineState> state;
  std::string error;
};
StateParse parse_state(const std::string& text);

}  // namespace protocol
