// The receiver takes connections from anyone on the machine, so a message may hold any bytes.
// parse_message must read nothing outside them, accept exactly the texts that tripline's own
// format_message writes (and give back their kind and value), and the report assembler must
// report exactly when fps, current, count and info arrive in a row, with their values.
//
// Input: one message's bytes as received; the same bytes padded to 1024 with zeros; then the input
// read as (type code, value) pairs, formatted as tripline formats them and parsed back, and fed
// to the assembler in that order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "telemetry.h"
#include "telemetry_message.h"

namespace {

[[noreturn]] void fail(const char* what, long long a, long long b) {
  std::fprintf(stderr, "receiver broke its rule: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

int32_t type_code(protocol::Kind kind) {
  switch (kind) {
    case protocol::Kind::fps: return kMessageFps;
    case protocol::Kind::current: return kMessageCurrent;
    case protocol::Kind::count: return kMessageCount;
    case protocol::Kind::info: return kMessageInfo;
  }
  fail("kind", int(kind), 0);
}

// A message that parses must be one that tripline could have sent: same text, same value.
void check_parse(const char* data, std::size_t size) {
  const protocol::Parsed parsed = protocol::parse_message(data, size);
  if (parsed.message.has_value() == !parsed.error.empty()) fail("message and error", size, 0);
  if (!parsed.message) return;
  char sent[kMessageSize];
  const int length = format_message(type_code(parsed.message->kind), parsed.message->value, sent);
  if (length < 0 || std::strcmp(sent, data) != 0)
    fail("accepted a text tripline never sends", length, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<char> raw(data, data + size);  // exactly the bytes, so overreads show
  check_parse(raw.data(), raw.size());
  if (size < kMessageSize) {
    std::vector<char> padded(raw);
    padded.resize(kMessageSize, '\0');
    check_parse(padded.data(), padded.size());
  }

  // tripline's send buffer keeps the filler of earlier, longer texts after the zero byte.
  char message_buffer[kMessageSize];
  std::memset(message_buffer, 'x', sizeof message_buffer);
  protocol::ReportAssembler assembler;
  std::vector<protocol::Message> sent;
  for (std::size_t i = 0; i + 5 <= size && sent.size() < 64; i += 5) {
    const int32_t type = data[i] % 4;
    int32_t value = 0;
    std::memcpy(&value, data + i + 1, 4);
    if (format_message(type, value, message_buffer) < 0)
      fail("format_message refused a type", type, 0);
    const protocol::Parsed parsed = protocol::parse_message(message_buffer, kMessageSize);
    if (!parsed.message || type_code(parsed.message->kind) != type ||
        parsed.message->value != value)
      fail("a message tripline sends did not read back", type, value);
    sent.push_back(*parsed.message);

    const auto step = assembler.add(*parsed.message);
    const std::size_t n = sent.size();
    const bool whole = n >= 4 && sent[n - 4].kind == protocol::Kind::fps &&
                       sent[n - 3].kind == protocol::Kind::current &&
                       sent[n - 2].kind == protocol::Kind::count &&
                       sent[n - 1].kind == protocol::Kind::info;
    if (step.report.has_value() != whole) fail("report at the wrong message", n, whole);
    if (whole &&
        (step.report->fps != sent[n - 4].value || step.report->current != sent[n - 3].value ||
         step.report->count != sent[n - 2].value))
      fail("report values", step.report->fps, sent[n - 4].value);
  }
  return 0;
}
