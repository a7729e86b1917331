// A file descriptor that closes itself: every path out of a function releases it.
#pragma once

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

}  // namespace plumbing
