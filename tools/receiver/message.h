// tripline's telemetry messages as the receiver reads them: one per connection, exactly 1024
// bytes, a text such as "25fps" ended by a zero byte, then filler. Four make a report, in the
// order fps, current, count, info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace receiver {

constexpr std::size_t kMessageSize = 1024;

enum class Kind { fps, current, count, info };

struct Message {
  Kind kind;
  int32_t value;
};

struct Parsed {
  std::optional<Message> message;
  std::string error;  // why there is no message
};

// Any bytes: a whole message gives its kind and value, anything else a one-line reason.
Parsed parse_message(const char* data, std::size_t size);

const char* kind_name(Kind kind);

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

}  // namespace receiver
