// A file that readers see whole or not at all: written under a hidden temporary name in the same
// folder, flushed to the disk, then renamed into place. A failure leaves no file behind, neither
// the temporary one nor a partial one under the final name. The rename replaces whatever is
// under the final name, a planted link included, and follows none.
#pragma once

#include <cstddef>
#include <string>

namespace plumbing {

// Who else may write into the folder, which decides the temporary name.
enum class Folder {
  // Only we: the temporary name is always .NAME.tmp, so a leftover of a crash is taken over
  // (opened O_TRUNC) by the next write instead of piling up; a link there is not followed.
  kOurs,
  // Others too (the capture folder): a new, unguessable name each time, opened O_EXCL |
  // O_NOFOLLOW, and a name taken is tried again with another; nothing planted there can turn
  // the write into one elsewhere.
  kShared,
};

// Writes size bytes to path. "" on success, else one line saying what failed and why.
std::string write_file_atomically(const std::string& path, const void* data, std::size_t size,
                                  Folder folder = Folder::kOurs);
inline std::string write_file_atomically(const std::string& path, const std::string& text) {
  return write_file_atomically(path, text.data(), text.size());
}

}  // namespace plumbing
