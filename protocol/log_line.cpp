/*
 * Writes and reads back log lines in two layers: the outer one splits a line into function, number
 * and text, the inner one turns a box's text into five numbers. parse_dec_line joins them and
 * looks at the text only once the function name fits. The parsers give nothing rather than a
 * partial result.
 */
#include "log_line.h"

#include <cstdio>
#include <cstring>

#include "command.h"

namespace protocol {

namespace {

// At most nine digits, so the largest value, 999999999, fits an int and std::stoi cannot throw.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string format_log_line(const LogLine& line) {
  return kLogStart + ("[" + line.function + "][" + std::to_string(line.line) + "]: ") + line.text +
         kLogEnd;
}

std::optional<LogLine> parse_log_line(const std::string& whole) {
  std::string line = whole;
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, kLogEnd) == 0) {
    line.resize(line.size() - 2);
  } else if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  const std::size_t start = std::strlen(kLogStart);
  if (line.compare(0, start, kLogStart) != 0 || line.size() <= start || line[start] != '[') {
    return std::nullopt;
  }
  // The function is a C identifier, so the first "][" ends it.
  const std::size_t name_end = line.find("][", start + 1);
  if (name_end == std::string::npos || name_end == start + 1) return std::nullopt;
  // Only the first match counts, so the text may hold brackets too: "[main][42]: dec[0]: (1,2),
  // (3,4)" gives 42 and a text that starts at "dec".
  const std::size_t number_end = line.find("]: ", name_end + 2);
  if (number_end == std::string::npos) return std::nullopt;
  const std::string number = line.substr(name_end + 2, number_end - name_end - 2);
  if (!all_digits(number)) return std::nullopt;
  LogLine parsed;
  parsed.function = line.substr(start + 1, name_end - start - 1);
  parsed.line = std::stoi(number);
  parsed.text = line.substr(number_end + 3);
  return parsed;
}

std::string command_log_text(const std::string& command_text) {
  return kCommandLogText + escape_for_log(command_text) + ".";
}

std::string dec_text(const LoggedBox& b) {
  // Five ints of at most 11 characters and 15 fixed ones make 70, so the text fits.
  char text[96];
  std::snprintf(text, sizeof text, "dec[%d]: (%d,%d), (%d,%d)", b.index, b.x1, b.y1, b.x2, b.y2);
  return text;
}

std::optional<LoggedBox> parse_dec_text(const std::string& text) {
  LoggedBox b{};
  // sscanf does not count %n among its 5, and reaches it only if the last parenthesis matched;
  // otherwise end stays -1.
  int end = -1;
  if (std::sscanf(text.c_str(), "dec[%d]: (%d,%d), (%d,%d)%n", &b.index, &b.x1, &b.y1, &b.x2, &b.y2,
                  &end) != 5 ||
      end < 0 || std::size_t(end) != text.size()) {
    return std::nullopt;
  }
  // sscanf skips white space and takes signs that tripline never writes; the text must be
  // exactly what dec_text gives back.
  if (dec_text(b) != text) return std::nullopt;
  return b;
}

std::optional<LoggedBox> parse_dec_line(const std::string& line) {
  const auto parsed = parse_log_line(line);
  if (!parsed || parsed->function != "main") return std::nullopt;
  return parse_dec_text(parsed->text);
}

}  // namespace protocol
