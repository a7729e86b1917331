#include "descriptor.h"

#include <unistd.h>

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

}  // namespace plumbing
