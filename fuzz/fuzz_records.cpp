// The report's JSON forms, the capture name and the detector's speed line are read from files and
// messages that others write (an older receiver, a broker, a capture folder, a log). Their
// readers must take any bytes, and what they accept must be a fixed point: written again and
// read back, it is the same record.
//
// Input: the same bytes as an MQTT report message, a JSON line, a capture name and a log line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_name.h"
#include "detector_speed.h"
#include "report_record.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "a record reader broke its rule: %s\n", what);
  std::abort();
}

bool same(const protocol::ReportRecord& a, const protocol::ReportRecord& b) {
  return a.board == b.board && a.seq == b.seq && a.time_ms == b.time_ms && a.fps == b.fps &&
         a.current == b.current && a.count == b.count && a.total == b.total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool zone_fixed = setenv("TZ", "UTC0", 1) == 0;
  (void)zone_fixed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const auto message = protocol::parse_report_message(text, &error)) {
    const auto again =
        protocol::parse_report_message(protocol::report_message_json(*message), &error);
    if (!again || !same(*again, *message))
      fail("a report message that does not read back the same");
  }
  if (const auto line = protocol::parse_report_line(text, &error)) {
    const auto again = protocol::parse_report_line(protocol::report_line_json(*line), &error);
    if (!again || !same(*again, *line)) fail("a JSON line that does not read back the same");
  }
  if (const auto name = protocol::parse_capture_file_name(text)) {
    if (protocol::capture_file_name(*name) != text) fail("a capture name not as it is written");
  }
  if (const auto speed = protocol::parse_detector_speed_line(text)) {
    // The detector writes one decimal of a rate far below this.
    if (speed->fps < 1e9) {
      const auto again =
          protocol::parse_detector_speed_line("board: " + protocol::detector_speed_text(*speed));
      if (!again || again->frames != speed->frames || again->backend != speed->backend ||
          std::fabs(again->fps - speed->fps) > 0.051)
        fail("a speed line that does not read back the same");
    }
  }
  return 0;
}
