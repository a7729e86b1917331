#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "atomic_file.h"

namespace receiver {

namespace {
constexpr const char* kHeader = "tripline-receiver-state 1";
// A state file is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kMaxStateBytes = 4096;
}  // namespace

bool parse_decimal_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string format_state(const State& state) {
  return std::string(kHeader) + "\nnext_seq " + std::to_string(state.next_seq) + "\ntotal " +
         std::to_string(state.total) + "\nacked " + std::to_string(state.acked) + "\n";
}

std::optional<State> parse_state(const std::string& text, std::string* error) {
  auto bad = [&](const std::string& why) -> std::optional<State> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.size() > kMaxStateBytes)
    return bad("state file is larger than " + std::to_string(kMaxStateBytes) + " bytes");
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader)
    return bad("state file does not start with \"" + std::string(kHeader) + "\"");
  State state;
  bool seen_seq = false, seen_total = false, seen_acked = false;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    uint64_t number = 0;
    if (!parse_decimal_u64(value, &number))
      return bad("state file line \"" + line + "\" has no number");
    if (key == "next_seq" && !seen_seq) {
      if (number == 0) return bad("state file next_seq is 0");
      state.next_seq = number, seen_seq = true;
    } else if (key == "total" && !seen_total) {
      if (number > uint64_t(INT64_MAX)) return bad("state file total is out of range");
      state.total = int64_t(number), seen_total = true;
    } else if (key == "acked" && !seen_acked) {
      state.acked = number, seen_acked = true;
    } else {
      return bad("state file line \"" + line + "\" is unknown or repeated");
    }
  }
  if (!seen_seq || !seen_total || !seen_acked) return bad("state file is incomplete");
  if (state.acked >= state.next_seq)
    return bad("state file acked " + std::to_string(state.acked) + " is not below next_seq " +
               std::to_string(state.next_seq));
  return state;
}

std::optional<State> load_state(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return State{};
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text(kMaxStateBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  std::string why;
  auto state = parse_state(text, &why);
  if (!state && error) *error = path + ": " + why;
  return state;
}

std::string save_state(const std::string& path, const State& state) {
  return plumbing::write_file_atomically(path, format_state(state));
}

}  // namespace receiver
