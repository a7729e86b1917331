// Capture files: writing them so that a reader never sees half a file. Their names are
// protocol/capture_name.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

// Writes bytes to dir/name whole or not at all (plumbing::write_file_atomically, under a new,
// unguessable temporary name: the folder may be written by others), creating dir if needed.
// Returns "" or one line saying what failed and why; on failure no file is left behind.
std::string write_capture_file(const std::string& dir, const std::string& name,
                               const std::vector<uint8_t>& bytes);

}  // namespace board
