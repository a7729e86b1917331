// A file that readers see whole or not at all: written under a hidden temporary name in the same
// folder, flushed to the disk, then renamed into place. A failure leaves no file behind, neither
// the temporary one nor a partial one under the final name.
//
// The temporary file is created with O_EXCL | O_NOFOLLOW: a symbolic link or a file planted at
// its name is never followed nor written through. A leftover of a crash (or anything else at the
// name) is removed first: unlink takes the name away, never what a link points to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plumbing {

// Writes size bytes to path with the given mode. "" on success, else one line saying what failed
// and why.
std::string write_file_atomically(const std::string& path, const void* data, std::size_t size,
                                  mode_t mode = 0644);
inline std::string write_file_atomically(const std::string& path, const std::string& text,
                                         mode_t mode = 0644) {
  return write_file_atomically(path, text.data(), text.size(), mode);
}

// Creates path for writing, failing rather than following or reusing whatever is there
// (O_CREAT | O_EXCL | O_NOFOLLOW). The descriptor, or -1 with errno set.
int create_exclusive(const std::string& path, mode_t mode, int extra_flags = 0);

}  // namespace plumbing
