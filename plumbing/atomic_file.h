// A file that readers see whole or not at all: written under a hidden temporary name in the same
// folder, flushed to the disk, then renamed into place. A failure leaves no file behind, neither
// the temporary one nor a partial one under the final name. The rename replaces whatever is
// under the final name, a planted link included, and follows none.
//
// The temporary file is created with O_EXCL | O_NOFOLLOW: a symbolic link or a file planted at
// its name is never followed nor written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plumbing {

// Who else may write into the folder, which decides the temporary name.
enum class Folder {
  // Only we: the temporary name is always .NAME.tmp, and a leftover of a crash (or anything else
  // at the name) is removed first, so leftovers never pile up; unlink takes the name away, never
  // what a link points to.
  kOurs,
  // Others too (the capture folder): a new, unguessable name each time, and a name taken is
  // tried again with another, so nothing planted there can make the write fail or go elsewhere.
  kShared,
};

// Writes size bytes to path with the given mode. "" on success, else one line saying what failed
// and why.
std::string write_file_atomically(const std::string& path, const void* data, std::size_t size,
                                  mode_t mode = 0644, Folder folder = Folder::kOurs);
inline std::string write_file_atomically(const std::string& path, const std::string& text,
                                         mode_t mode = 0644) {
  return write_file_atomically(path, text.data(), text.size(), mode);
}

// Creates path for writing, failing rather than following or reusing whatever is there
// (O_CREAT | O_EXCL | O_NOFOLLOW). The descriptor, or -1 with errno set.
int create_exclusive(const std::string& path, mode_t mode, int extra_flags = 0);

}  // namespace plumbing
