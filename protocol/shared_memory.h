// A POSIX shared-memory object mapped whole, and futex waits on words inside it. Every layout in
// shared memory (the frame exchange, the box channel) maps its object through this one type, so
// the rules for objects another process made live here once:
// - the creator makes the object with O_EXCL, mode 0600 (0660 and the group of the setting when
//   one is given, whatever the umask), holds its lock while it sizes it, and reserves every page
//   (posix_fallocate), so a full /dev/shm fails creation with one line instead of a SIGBUS later;
// - an object is mapped only if it belongs to us: a writer takes over only its own user's
//   objects, a reader also those of the setting's group; any other is refused with one line
//   naming its owner and mode, and left as it is;
// - a reader refuses an object whose pages are not all there (st_blocks short of the size),
//   since touching a missing page of a full tmpfs ends the process with SIGBUS;
// - every mapping is guarded (mapping_guard.h): if the object is shrunk under us, the pages it
//   loses read as zeros instead of raising SIGBUS, and broken() turns true for good; the owner
//   then takes nothing it copied since and maps the object anew. It lies between two
//   inaccessible pages, so a read past its ends faults instead of reading a neighbour;
// - "has the name been replaced?" has one answer: only when the name now refers to another
//   object. A name that is gone says nothing about the object mapped here, which its writer may
//   still be filling; a new object under the name is seen at the next check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapping_guard.h"

namespace protocol {

// The group that shares the objects, from the setting (shm_names.h): unset, objects are their
// creator's alone (mode 0600) and readers take only their own user's.
struct ShmGroup {
  bool set = false;
  gid_t gid = 0;
};
// The group a setting names, by name or number; "" is none. Returns "" or why not.
std::string parse_shm_group(const std::string& text, ShmGroup* out);

class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;

  enum class Access { kReadWrite, kReadOnly };
  // Why an open mapped nothing.
  enum class Refusal {
    kNone,
    kMissing,   // no such object
    kEmpty,     // there but still empty: its creator is between creating and sizing it
    kForeign,   // it belongs to someone else (see the rules above)
    kUnusable,  // of another size, not fully backed, or not to be opened or mapped
  };
  // Open an existing object and map all of it, as a reader (its owner is us or the group's).
  // Returns "" or the reason; missing is set when the object does not exist or is still empty,
  // both worth waiting for, and *why (if given) says which refusal it was. A foreign object is
  // refused first, then one whose size is not size_must_be (when that is not 0), then one not
  // fully backed.
  std::string open_existing(const std::string& name, bool* missing,
                            Access access = Access::kReadWrite, std::size_t size_must_be = 0,
                            const ShmGroup& group = {}, Refusal* why = nullptr);
  // For a writer: the object of that name, read-write, taken over when it is ours (our user's)
  // and sound (size bytes, fully backed, the mode and group create would give it), else made
  // anew (create) after removing a leftover of ours that is empty (a creator died before sizing
  // it; its lock is free), of another size, mode or group, or not fully backed. Another user's
  // object, or an empty one whose creator still holds its lock, is refused and left alone. *created
  // says whether the mapping is a new object.
  std::string open_or_create(const std::string& name, std::size_t size, const ShmGroup& group,
                             bool* created, Refusal* why = nullptr);
  // Create the object exclusively with size bytes, zero-filled, every page reserved, mode 0600
  // or 0660 with the group, and map it; its lock is held (try_lock succeeds). On failure nothing
  // is left under the name.
  std::string create(const std::string& name, std::size_t size, const ShmGroup& group = {});
  // The object's permission bits when it was mapped.
  mode_t mode() const { return mode_; }
  // Take an exclusive advisory lock on the object, without waiting; it goes with the mapping
  // (and with the process, however it ends). false when another holder has it.
  bool try_lock();

  void reset();
  bool mapped() const { return base_ != nullptr; }
  void* base() const { return base_; }
  std::size_t size() const { return size_; }
  // A fault in the mapping has been turned into zero pages: nothing read since came from the
  // object, nothing written reached it. Stays true until reset().
  bool broken() const { return guard_.broken(); }
  // Is the object still as big as the mapping, fully backed, and the mapping not broken?
  // Checked before a copy, it spares the fault; checked after, with broken(), it says whether
  // the copy holds the object's bytes.
  bool intact() const;
  // Does the name now refer to another object than the one mapped here? A name that is gone
  // is not a replacement.
  bool replaced(const std::string& name) const;

 private:
  std::string map(int fd, std::size_t size, const std::string& name, Access access);
  int fd_ = -1;
  void* area_ = nullptr;  // the mapping with an inaccessible page before and after it
  std::size_t span_ = 0;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  GuardedRange guard_;
  mode_t mode_ = 0;
};

// Sleep while word holds expected, at most timeout_ms; words live in shared memory, so the
// futex is the process-shared kind. Spurious returns are fine: callers re-check. Waiting only
// reads the word, so it may lie in a read-only mapping; waking needs a writable one.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, int timeout_ms);
void futex_wake_all(std::atomic<uint32_t>& word);

}  // namespace protocol
