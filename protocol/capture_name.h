// The name of a capture file, which the emulation's dump_write gives each picture it writes into
// the capture folder (board/shm/capture_file.cpp):
//   capture-YYYYMMDD-HHMMSS.mmm-SEQUENCE.png     e.g. capture-20261218-200000.123-000042.png
// the wall clock in the board's local time to the millisecond, then the frame's sequence number
// in at least 6 digits. Names sort by time. The console and tripline-demo read them back.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace protocol {

struct CaptureName {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  uint64_t sequence = 0;
};

std::string capture_file_name(const CaptureName& name);
// The name for a picture taken at wall_clock (converted to local time).
std::string capture_file_name(const timespec& wall_clock, uint64_t sequence);
// Exactly a name that capture_file_name writes; none for anything else (a temporary file, a
// path, another picture).
std::optional<CaptureName> parse_capture_file_name(const std::string& text);

}  // namespace protocol
