/*
 * Turns script text into lists of float records: load_replay takes the stream line by line,
 * parse_replay_line cuts a line at | and ;, and parse_record cuts each piece into elements for
 * strtof. A bad element throws up through these to load_replay, which turns it into an error text
 * with the line number. replay_index keeps no state: the caller counts the calls.
 */
#include "replay_file.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace board {
namespace {

bool is_element_separator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\v' || c == '\f';
}

// Commas stay, so a line of just "," is a frame with one empty record, while a blank line is a
// frame with none.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_element_separator(text.front()) && text.front() != ',')
    text.remove_prefix(1);
  while (!text.empty() && is_element_separator(text.back()) && text.back() != ',')
    text.remove_suffix(1);
  return text;
}

float parse_element(std::string_view token) {
  // strtof needs a terminated string; tokens are short, except in hostile input.
  const std::string text(token);
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') {
    std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    throw std::invalid_argument("'" + shown + "' is not a number");
  }
  return value;  // ERANGE gives +-inf or a denormal, which are what we want to replay
}

std::vector<float> parse_record(std::string_view text) {
  std::vector<float> record;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_element_separator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_element_separator(text[end])) ++end;
    if (end > i) record.push_back(parse_element(text.substr(i, end - i)));
    i = end;
  }
  return record;
}

}  // namespace

ReplayLine parse_replay_line(std::string_view line) {
  const std::size_t comment = line.find('#');
  const bool starts_with_comment =
      comment != std::string_view::npos && trim(line.substr(0, comment)).empty();
  if (starts_with_comment) return {};
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  line = trim(line);

  ReplayLine result;
  result.is_frame = true;
  if (line.empty() || line == "-") return result;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = line.find_first_of("|;", start);
    // After the last separator sep is npos, and substr cuts the huge length to the end of the
    // line. "1 |" thus gives two records, the second empty.
    result.records.push_back(parse_record(line.substr(start, sep - start)));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return result;
}

ReplayScript load_replay(std::istream& in) {
  ReplayScript script;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    try {
      ReplayLine parsed = parse_replay_line(line);
      if (parsed.is_frame) script.frames.push_back(std::move(parsed.records));
    } catch (const std::invalid_argument& e) {
      // Frames read before the bad line stay in script.frames, so callers must check error first.
      script.error = "line " + std::to_string(number) + ": " + e.what();
      return script;
    }
  }
  if (in.bad()) script.error = "read error";
  return script;
}

std::optional<std::size_t> replay_index(std::size_t call, std::size_t frames, bool loop) {
  // Also keeps the modulo below from dividing by zero. With 3 frames and loop set, call 7 gives
  // frame 1.
  if (frames == 0) return std::nullopt;
  if (call < frames) return call;
  if (loop) return call % frames;
  return std::nullopt;
}

}  // namespace board
