#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plumbing {

int create_exclusive(const std::string& path, mode_t mode, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                mode);
}

std::string write_file_atomically(const std::string& path, const void* data, std::size_t size,
                                  mode_t mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Dot name: directory listings and globs such as *.png skip it until the rename.
  const std::string temp = dir + "." + name + ".tmp";
  // A leftover of a crash, or a link someone planted: the name goes, its target stays untouched.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return "cannot remove " + temp + ": " + std::strerror(errno);
  const int fd = create_exclusive(temp, mode);
  if (fd < 0) return "cannot create " + temp + ": " + std::strerror(errno);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  std::string error;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + temp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      break;
    }
    done += std::size_t(n);
  }
  if (error.empty() && ::fsync(fd) != 0)
    error = "cannot flush " + temp + ": " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty())
    error = "cannot close " + temp + ": " + std::strerror(errno);
  if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
    error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

}  // namespace plumbing
