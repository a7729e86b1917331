// A control client may send any bytes. Whatever one read returned, the server must read nothing
// outside it, carry out exactly the command that strtol and the keyword say (the low 32 bits of
// the number into the named line, or one capture), which must be the command that the protocol
// library's grammar reads, change nothing otherwise, and log the text escaped as the library
// escapes it, so that it holds only printable ASCII and can be read back to the bytes received.
//
// Input: the bytes of one read (at most the server's 1024).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "control.h"
#include "fake_platform.h"
#include "tracker.h"

namespace {

[[noreturn]] void fail(const char* what, long long a, long long b) {
  std::fprintf(stderr, "control broke its rule: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

// Reads \xNN escapes back; any other backslash or unprintable byte in the log text is a fault.
std::string unescape(const std::string& logged) {
  std::string out;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    const unsigned char c = logged[i];
    if (c < 0x20 || c > 0x7e) fail("unprintable byte in the log text", c, i);
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (i + 3 >= logged.size()) fail("escape cut short", i, logged.size());
    if (logged[i + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(logged[i + 2])) ||
        !std::isxdigit(static_cast<unsigned char>(logged[i + 3])))
      fail("backslash that is not \\xNN", i, logged[i + 1]);
    out += char(std::stoi(logged.substr(i + 2, 2), nullptr, 16));
    i += 3;
  }
  return out;
}

constexpr int32_t kLeftBefore = 0x5A5A5A5A;
constexpr int32_t kRightBefore = 0x6B6B6B6B;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kControlReadSize) size = kControlReadSize;
  // Exactly the bytes received, so a read past them is a heap overflow.
  const std::vector<char> received(data, data + size);
  const char* bytes = received.empty() ? nullptr : received.data();

  const std::string text = command_text(bytes, ssize_t(size));
  if (text != std::string(received.begin(), received.end()).c_str())
    fail("command text", text.size(), size);
  if (!command_text(bytes, -1).empty() || !command_text(bytes, 0).empty())
    fail("failed read gives text", 0, 0);
  if (unescape(escape_for_log(text)) != text)
    fail("escaped text does not read back", text.size(), 0);
  if (escape_for_log(text) != protocol::escape_for_log(text))
    fail("escaped unlike the library", text.size(), 0);

  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 0);
  const int32_t value = int32_t(uint32_t(uint64_t(number)));
  const char* rest = nullptr;
  if (command_value(text.c_str(), &rest) != value)
    fail("command value", command_value(text.c_str(), &rest), value);
  if (rest != end) fail("rest of the command", rest - text.c_str(), end - text.c_str());

  tracker_reset_for_tests();
  fake::reset();
  line_left = kLeftBefore;
  line_right = kRightBefore;
  handle_received(bytes, ssize_t(size));
  const auto command = protocol::parse_command(text);
  using Kind = protocol::Command::Kind;
  if (command && command->value != value) fail("the library's value", command->value, value);
  const int32_t left_expected = command && command->kind == Kind::kLineLeft ? value : kLeftBefore;
  const int32_t right_expected =
      command && command->kind == Kind::kLineRight ? value : kRightBefore;
  const int captures_expected = command && command->kind == Kind::kCapture ? 1 : 0;
  if (line_left != left_expected) fail("line_left", line_left, left_expected);
  if (line_right != right_expected) fail("line_right", line_right, right_expected);
  if (fake::dump_writes.load() != captures_expected)
    fail("captures", fake::dump_writes.load(), captures_expected);
  return 0;
}
