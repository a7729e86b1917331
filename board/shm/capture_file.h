// Capture files: their names, and writing them so that a reader never sees half a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace board {

// "capture-YYYYMMDD-HHMMSS.mmm-SEQUENCE.png" in local time, the sequence at least 6 digits.
std::string capture_file_name(const timespec& wall_clock, uint64_t sequence);

// Writes bytes to dir/name whole or not at all (plumbing::write_file_atomically), creating dir if
// needed. Returns "" or one line saying what failed and why; on failure no file is left behind.
std::string write_capture_file(const std::string& dir, const std::string& name,
                               const std::vector<uint8_t>& bytes);

}  // namespace board
