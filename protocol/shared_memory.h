// A POSIX shared-memory object mapped whole, and futex waits on words inside it. Every layout in
// shared memory (the frame exchange, the box channel) maps its object through this one type, so
// the rules for objects another process made live here once:
// - the creator reserves every page when it creates the object (posix_fallocate), so a full
//   /dev/shm fails creation with one line instead of a SIGBUS later;
// - a reader refuses an object whose pages are not all there (st_blocks short of the size),
//   since touching a missing page of a full tmpfs ends the process with SIGBUS;
// - "has the name been replaced?" has one answer: only when the name now refers to another
//   object. A name that is gone says nothing about the object mapped here, which its writer may
//   still be filling; a new object under the name is seen at the next check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace protocol {

class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;

  enum class Access { kReadWrite, kReadOnly };
  // Open an existing object and map all of it. Returns "" or the reason (with strerror);
  // missing is set when the object does not exist or is still empty (its creator is between
  // creating and sizing it), both worth waiting for. An object not fully backed is refused, and
  // so, first, is one whose size is not size_must_be (when that is not 0).
  std::string open_existing(const std::string& name, bool* missing,
                            Access access = Access::kReadWrite, std::size_t size_must_be = 0);
  // Create the object exclusively with size bytes, zero-filled and every page reserved, and map
  // it. On failure nothing is left under the name. The umask applies to mode, as for open().
  std::string create(const std::string& name, std::size_t size, mode_t mode = 0660);
  // Give the mapped object exactly this mode, whatever the umask was. "" or the reason.
  std::string set_mode(mode_t mode);
  // The object's permission bits when it was mapped (or last set).
  mode_t mode() const { return mode_; }
  // Take an exclusive advisory lock on the object, without waiting; it goes with the mapping
  // (and with the process, however it ends). false when another holder has it.
  bool try_lock();

  void reset();
  bool mapped() const { return base_ != nullptr; }
  void* base() const { return base_; }
  std::size_t size() const { return size_; }
  // Is the object still as big as the mapping and fully backed? Someone who shrinks it after it
  // was mapped takes pages away under us; checked right before touching them, that leaves a
  // window of microseconds instead of a certain SIGBUS.
  bool intact() const;
  // Does the name now refer to another object than the one mapped here? A name that is gone
  // is not a replacement.
  bool replaced(const std::string& name) const;

 private:
  std::string map(int fd, std::size_t size, const std::string& name, Access access);
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t mode_ = 0;
};

// Sleep while word holds expected, at most timeout_ms; words live in shared memory, so the
// futex is the process-shared kind. Spurious returns are fine: callers re-check. Waiting only
// reads the word, so it may lie in a read-only mapping; waking needs a writable one.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, int timeout_ms);
void futex_wake_all(std::atomic<uint32_t>& word);

}  // namespace protocol
