// A file that readers see whole or not at all: written under a hidden temporary name in the same
// folder, flushed to the disk, then renamed into place. A failure leaves no file behind, neither
// the temporary one nor a partial one under the final name. The temporary name is new and
// unguessable, opened with O_EXCL | O_NOFOLLOW (a name taken is retried with another), so a
// folder others can write to cannot turn the write into one through a planted link.
#pragma once

#include <cstddef>
#include <string>

namespace plumbing {

// Writes size bytes to path. "" on success, else one line saying what failed and why.
std::string write_file_atomically(const std::string& path, const void* data, std::size_t size);
inline std::string write_file_atomically(const std::string& path, const std::string& text) {
  return write_file_atomically(path, text.data(), text.size());
}

}  // namespace plumbing
