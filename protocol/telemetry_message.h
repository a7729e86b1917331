// The telemetry messages: what tripline sends its receiver (see endpoints.h)
// about every ten seconds. One message per TCP connection, exactly kMessageSize bytes: a text
// such as "25fps" (a decimal int32, no leading zeros, no sign but '-', then the keyword),
// ended by a zero byte, then filler that carries no meaning. Four make a report, in the order
// fps, current, count, info (info always carries 0).
//
// tripline's telemetry module formats them on its own (a test checks that every message it
// formats parses back here); tripline-receiver, the soak, the demo's tests, the fuzz targets and
// the tests read them through parse_message and ReportAssembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace protocol {

constexpr std::size_t kMessageSize = 1024;
// The longest text: "-2147483648current".
constexpr std::size_t kLongestText = 18;

enum class Kind { fps, current, count, info };

struct Message {
  Kind kind;
  int32_t value;
};

// The keyword of a kind: "fps", "current", "count", "info".
const char* kind_name(Kind kind);

// The message's text, "25fps".
std::string message_text(const Message& message);
// The whole message as it goes on the wire: its text, a zero byte, zeros up to kMessageSize.
std::string message_bytes(const Message& message);

// A text alone (no zero byte, no filler), as tripline logs it after "Send Message: ".
std::optional<Message> parse_text(const std::string& text);

struct Parsed {
  std::optional<Message> message;
  std::string error;  // why there is no message
};

// Any bytes: a whole message gives its kind and value, anything else a one-line reason.
Parsed parse_message(const char* data, std::size_t size);

// The values tripline can send. fps is the frames of a report window (about ten seconds) divided
// by ten, current the detections of one frame, count the crossings of one window: none is ever
// negative, and none comes near these bounds (a 1920x1080 frame every 0.1 ms; ten thousand boxes
// in one frame; a hundred crossings a frame for a whole window). A receiver takes a value outside
// them for a damaged or forged message, never for a count to add to a total. info carries no
// meaning and has no bound.
constexpr int32_t kMaxFps = 10000;
constexpr int32_t kMaxCurrent = 10000;
constexpr int32_t kMaxCount = 1000000;
// "" when the message's value is one tripline can send, else why not: "count -100 is outside 0
// to 1000000".
std::string value_problem(const Message& message);

struct Report {
  int32_t fps = 0;
  int32_t current = 0;
  int32_t count = 0;
};

// Groups messages into reports: a report starts at fps and is whole at the info that follows
// current and count.
class ReportAssembler {
 public:
  struct Step {
    std::optional<Report> report;  // set when this message completed one
    std::string warning;           // set when a message broke the order
  };
  Step add(const Message& message);

 private:
  int next_ = 0;  // index of the kind expected next; 0 is fps
  Report partial_;
};

}  // namespace protocol
