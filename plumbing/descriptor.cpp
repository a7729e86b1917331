#include "descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace plumbing {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  // close() releases the descriptor even when it reports an error; retrying could close another.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
// Writes all of data, at the descriptor's position (at < 0) or at offset at, across short writes.
bool write_whole(int fd, const void* data, std::size_t size, off_t at) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = at < 0 ? ::write(fd, bytes + done, size - done)
                             : ::pwrite(fd, bytes + done, size - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}
}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  return write_whole(fd, data, size, -1);
}

bool write_all_at(int fd, const void* data, std::size_t size, off_t at) {
  return write_whole(fd, data, size, at);
}

}  // namespace plumbing
