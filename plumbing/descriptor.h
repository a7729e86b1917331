// A file descriptor that closes itself: every path out of a function releases it; and writing
// all of a buffer to one.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plumbing {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all size bytes, across short writes and interruptions. false with errno set when a
// write fails (ENOSPC when it wrote nothing and gave no reason).
bool write_all(int fd, const void* data, std::size_t size);
// The same at offset at of the file, leaving the descriptor's position as it was (pwrite).
bool write_all_at(int fd, const void* data, std::size_t size, off_t at);

}  // namespace plumbing
