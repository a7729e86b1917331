/*
 * Converts telemetry messages between typed values and fixed-size bytes, and gathers them into
 * reports. Received bytes pass through parse_message, which checks size and terminator, then
 * parse_text and parse_value, which split off the keyword and read the number. Parsing does not
 * check bounds: value_problem is a separate call, and ReportAssembler::add does not make it
 * either. The assembler keeps its place between calls, so messages must reach it in arrival order.
 */
#include "telemetry_message.h"

#include <cstring>

#include "command.h"

namespace protocol {

namespace {

constexpr Kind kOrder[] = {Kind::fps, Kind::current, Kind::count, Kind::info};

bool parse_value(const std::string& digits, int32_t* value) {
  std::size_t i = 0;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) i = 1;
  // Empty text and a lone '-' both stop here, before digits[i] is read.
  if (i == digits.size()) return false;
  // tripline writes no leading zeros and never "-0".
  if (digits[i] == '0' && (negative || digits.size() > i + 1)) return false;
  int64_t v = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    v = v * 10 + (digits[i] - '0');
    // Stopping past 2147483648, the magnitude of INT32_MIN, keeps a long digit string from
    // overflowing v. The sign decides after the loop: -2147483648 passes, 2147483648 does not.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = int32_t(v);
  return true;
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::fps: return "fps";
    case Kind::current: return "current";
    case Kind::count: return "count";
    case Kind::info: return "info";
  }
  return "?";
}

std::string message_text(const Message& message) {
  return std::to_string(message.value) + kind_name(message.kind);
}

std::string message_bytes(const Message& message) {
  std::string bytes(kMessageSize, '\0');
  const std::string text = message_text(message);
  bytes.replace(0, text.size(), text);
  return bytes;
}

std::optional<Message> parse_text(const std::string& text) {
  if (text.size() > kLongestText) return std::nullopt;
  // The trailing run of lower-case letters is the keyword: "25fps" splits into "25" and "fps",
  // while "25xfps" yields "xfps" and matches no kind.
  std::size_t split = text.size();
  while (split > 0 && text[split - 1] >= 'a' && text[split - 1] <= 'z') --split;
  const std::string keyword = text.substr(split);
  for (const Kind kind : kOrder) {
    if (keyword != kind_name(kind)) continue;
    int32_t value = 0;
    if (!parse_value(text.substr(0, split), &value)) return std::nullopt;
    return Message{kind, value};
  }
  return std::nullopt;
}

Parsed parse_message(const char* data, std::size_t size) {
  if (size < kMessageSize) {
    return {std::nullopt, "short message: " + std::to_string(size) + " of " +
                              std::to_string(kMessageSize) + " bytes"};
  }
  if (size > kMessageSize) {
    return {std::nullopt, "long message: " + std::to_string(size) + " bytes"};
  }
  const void* zero = std::memchr(data, '\0', size);
  if (!zero) return {std::nullopt, "malformed message: no zero byte"};
  const std::string text(data, std::size_t(static_cast<const char*>(zero) - data));
  // Tested before parse_text so that overlong text gets its own reason and is not echoed into the
  // error.
  if (text.size() > kLongestText) return {std::nullopt, "malformed message: text too long"};
  if (const auto message = parse_text(text)) return {message, ""};
  return {std::nullopt, "malformed message: \"" + escape_for_log(text) + "\""};
}

std::string value_problem(const Message& message) {
  int32_t most = 0;
  switch (message.kind) {
    case Kind::fps: most = kMaxFps; break;
    case Kind::current: most = kMaxCurrent; break;
    case Kind::count: most = kMaxCount; break;
    case Kind::info: return "";
  }
  if (message.value >= 0 && message.value <= most) return "";
  return std::string(kind_name(message.kind)) + " " + std::to_string(message.value) +
         " is outside 0 to " + std::to_string(most);
}

ReportAssembler::Step ReportAssembler::add(const Message& message) {
  Step step;
  if (message.kind == Kind::fps) {
    if (next_ != 0) step.warning = "report cut short: a new one began at fps";
    partial_ = Report{};
    partial_.fps = message.value;
    next_ = 1;
    return step;
  }
  // After a misplaced message next_ is 0, so everything up to the next fps is dropped too: fps,
  // count, info gives two warnings and no report.
  if (next_ == 0 || message.kind != kOrder[next_]) {
    step.warning = std::string(kind_name(message.kind)) + " message out of order; report dropped";
    next_ = 0;
    return step;
  }
  if (message.kind == Kind::current) partial_.current = message.value;
  if (message.kind == Kind::count) partial_.count = message.value;
  if (message.kind == Kind::info) {
    step.report = partial_;
    next_ = 0;
    return step;
  }
  ++next_;
  return step;
}

}  // namespace protocol
