// tripline's log: what it writes on standard output, one whole line per printf,
// "::LOG_DBG:: [function][line]: text\r\n", with the name of the emitting function (main,
// socket_server, socket_init or socket_send) and the source line of the statement. tripline
// writes it through its own src/log.h (a test checks that every line it writes parses here);
// the demo, the soak and the tests read it with parse_log_line. Also here: the texts of the lines
// that the readers look for.
#pragma once

#include <optional>
#include <string>

namespace protocol {

// Every line starts with this.
constexpr const char* kLogStart = "::LOG_DBG:: ";
// Every line ends with this; a reader that splits at '\n' is left with a trailing '\r'.
constexpr const char* kLogEnd = "\r\n";

struct LogLine {
  std::string function;
  int line = 0;
  std::string text;
};

// The line as tripline writes it, kLogEnd included.
std::string format_log_line(const LogLine& line);
// One line, with or without kLogEnd (or a lone '\r' after getline): its parts, or nothing when it
// is not a whole line of this form (a line of the emulation's "board: " log, say).
std::optional<LogLine> parse_log_line(const std::string& line);

// The text under socket_server for every command read: kCommandLogText, the command text
// escaped with escape_for_log (command.h), then ".".
constexpr const char* kCommandLogText = "Socket server got message: ";
std::string command_log_text(const std::string& command_text);

// The text under socket_send before each telemetry message is sent: kSendLogText, then the
// message's text ("25fps").
constexpr const char* kSendLogText = "Send Message: ";

// The decoding step's text for record i of a frame, under the function name main:
// "dec[i]: (x1,y1), (x2,y2)".
struct LoggedBox {
  int index, x1, y1, x2, y2;
};
std::string dec_text(const LoggedBox& box);
// Exactly that text, nothing before or after it.
std::optional<LoggedBox> parse_dec_text(const std::string& text);
// A whole log line of the decoding step: logged under main, with a dec text. Anchored on the
// function name, so that a control text that the server logs cannot pass for a box.
std::optional<LoggedBox> parse_dec_line(const std::string& line);

}  // namespace protocol
