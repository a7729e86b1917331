// The receiver's small state file: the running total of crossings, the next report sequence
// number and the last sequence number the broker acknowledged, so that a restarted receiver
// continues its totals and never gives a sequence number twice. Text, one value a line:
//   tripline-receiver-state 1
//   next_seq 42
//   total 317
//   acked 40
// It is always replaced whole (plumbing::write_file_atomically), never edited in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace receiver {

struct State {
  uint64_t next_seq = 1;  // sequence numbers start at 1; 0 means "none acknowledged"
  int64_t total = 0;
  uint64_t acked = 0;
};

std::string format_state(const State& state);
// Digits only, within 64 bits (the outbox's sequence numbers are read the same way).
bool parse_decimal_u64(const std::string& text, uint64_t* out);
// The state, or none with *error saying why the text is not a state file.
std::optional<State> parse_state(const std::string& text, std::string* error);

// Loads path: a missing file is a fresh state; an unreadable or malformed one is an error.
std::optional<State> load_state(const std::string& path, std::string* error);
// "" on success, else one line saying why; the previous file stays as it was on failure.
std::string save_state(const std::string& path, const State& state);

}  // namespace receiver
