// A POSIX shared-memory object mapped read-write, and futex waits on words inside it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;

  // Open an existing object and map all of it. Returns "" or the reason (with strerror);
  // missing is set when the object does not exist.
  std::string open_existing(const std::string& name, bool* missing);
  // Create the object exclusively with size bytes, zero-filled, and map it.
  std::string create(const std::string& name, std::size_t size);

  void reset();
  bool mapped() const { return base_ != nullptr; }
  void* base() const { return base_; }
  std::size_t size() const { return size_; }
  // Does the name still refer to the object mapped here? False once it was removed or replaced.
  bool still_named(const std::string& name) const;

 private:
  std::string map(int fd, std::size_t size, const std::string& name);
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Sleep while word holds expected, at most timeout_ms; words live in shared memory, so the
// futex is the process-shared kind. Spurious returns are fine: callers re-check.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int timeout_ms);
void futex_wake_all(std::atomic<uint32_t>& word);

}  // namespace board
