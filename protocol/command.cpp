/*
 * Cuts, parses, builds and escapes the texts of control commands. command_text takes the text out
 * of one read, parse_command splits it into a number and a keyword, and format_command goes the
 * other way, leaving out a capture's number.
 */
#include "command.h"

#include <cstdlib>
#include <cstring>

namespace protocol {

namespace {

// strtoll with base 0 saturates at the signed 64-bit limits; the server keeps the low 32 bits.
int32_t low_32_bits(long long value) {
  static_assert(sizeof(long long) == 8, "the number saturates at the signed 64-bit limits");
  // 4294967596, which is 2^32 + 300, becomes 300, and a number saturated at the upper limit
  // becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace

std::string command_text(const char* data, std::size_t size) {
  const std::size_t read = size < kControlReadSize ? size : kControlReadSize;
  return std::string(data, strnlen(data, read));
}

std::optional<Command> parse_command(const std::string& text) {
  const std::string cut = text.substr(0, text.find('\0'));
  char* rest = nullptr;
  // Without digits strtoll returns 0 and sets rest to the very start, before any white space. So
  // "lineleft" means 0 and " 5lineleft" means 5, but " lineleft" matches no keyword.
  const int32_t value = low_32_bits(std::strtoll(cut.c_str(), &rest, 0));
  const struct {
    const char* keyword;
    Command::Kind kind;
  } keywords[] = {{kLineLeftKeyword, Command::Kind::kLineLeft},
                  {kLineRightKeyword, Command::Kind::kLineRight},
                  {kCaptureKeyword, Command::Kind::kCapture}};
  for (const auto& k : keywords) {
    if (std::strcmp(rest, k.keyword) == 0) return Command{k.kind, value};
  }
  return std::nullopt;
}

std::string format_command(const Command& command) {
  switch (command.kind) {
    case Command::Kind::kLineLeft: return std::to_string(command.value) + kLineLeftKeyword;
    case Command::Kind::kLineRight: return std::to_string(command.value) + kLineRightKeyword;
    case Command::Kind::kCapture: break;
  }
  return kCaptureKeyword;
}

std::string line_left_command(int32_t position) {
  return format_command({Command::Kind::kLineLeft, position});
}
std::string line_right_command(int32_t position) {
  return format_command({Command::Kind::kLineRight, position});
}
std::string capture_command() { return format_command({Command::Kind::kCapture, 0}); }

std::string escape_for_log(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      // A line feed becomes \x0a. The backslash is escaped too, so a peer that sends those four
      // characters itself is logged differently, as \x5cx0a.
      out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace protocol
