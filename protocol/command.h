// The control commands: what a client of tripline's control server (see endpoints.h) sends
// on one connection, and how the server logs it. Spoken by tripline's control module (which
// implements the same grammar on its own; a table test checks that both agree), tripline-ctl,
// the demo, the soak, the fuzz targets and the tests.
//
// One read of at most kControlReadSize bytes is one command; its text runs to the first zero
// byte or to the end of the read. The text is an optional number, read as strtol with base 0
// reads it (leading white space, a sign, 0x for hex, 0 for octal; saturating at the signed
// 64-bit limits, then reduced to its low 32 bits), followed by exactly one keyword and nothing
// else: "lineleft" and "lineright" place a counting line at the number (0 when there is none),
// "capture" asks for a capture whatever the number. Nothing else does anything, not even a
// trailing newline ("300lineleft\n"). No client is ever answered.
//
// The server closes the connection in order once it has carried the command out. It resets it
// when it read nothing within its time-out, or when bytes past its one read are left unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace protocol {

constexpr std::size_t kControlReadSize = 1024;
// Whether a reset in place of the orderly close means that a command of this many bytes was not
// taken; past one read it is only the rest left unread.
constexpr bool reset_means_not_taken(std::size_t command_bytes) {
  return command_bytes <= kControlReadSize;
}
// A line at this position is not placed; tripline counts only while neither line is here. Both
// lines start here.
constexpr int32_t kLineNotPlaced = 1920;

constexpr const char* kLineLeftKeyword = "lineleft";
constexpr const char* kLineRightKeyword = "lineright";
constexpr const char* kCaptureKeyword = "capture";

struct Command {
  enum class Kind { kLineLeft, kLineRight, kCapture };
  Kind kind;
  int32_t value;  // the line's position; for a capture, whatever number came with it
};

// The text of one read as the server forms it: at most kControlReadSize bytes, up to the first
// zero byte.
std::string command_text(const char* data, std::size_t size);
// The command that a text is, or nothing (a text holding a zero byte is cut there first).
std::optional<Command> parse_command(const std::string& text);
// The command text, in its plain spelling: "300lineleft", "900lineright", "capture".
std::string format_command(const Command& command);
std::string line_left_command(int32_t position);
std::string line_right_command(int32_t position);
std::string capture_command();

// A text as it may go into a log: every byte outside printable ASCII, and the backslash,
// becomes \xNN (two lower-case hex digits), so that a peer can neither forge log lines nor send
// terminal escapes.
std::string escape_for_log(const std::string& text);

}  // namespace protocol
