// A guard on memory that another process can take away. A shared-memory object that its peer
// shrinks (ftruncate) loses the pages past its new end, and the next touch of them, however
// soon after a check, raises SIGBUS. So every shared mapping (SharedMapping) is registered here
// for as long as it is mapped, and one SIGBUS handler, installed with the first registration and
// chained to whatever handler was there before, turns a fault inside a registered range into an
// error: it maps anonymous zero pages over the whole range (MAP_FIXED, so the faulting
// instruction runs again and reads zeros or writes into memory no one else sees) and marks the
// range broken. Its owner checks broken() after each copy, takes nothing it copied since, drops
// the mapping and maps the object anew. A fault anywhere else, or a SIGBUS sent by kill, goes to
// the earlier handler (the default one ends the process as before).
//
// The handler is async-signal-safe: it reads a fixed table of atomics, calls mmap and sigaction,
// and preserves errno. Lookups never wait for registrations: each entry carries a stamp that is
// odd while the entry is live, and the handler uses an entry only if its stamp is the same odd
// value before and after it read the range.
#pragma once

#include <cstddef>

namespace protocol {

class GuardedRange {
 public:
  // How many ranges a process may guard at once; a registration beyond them fails.
  static constexpr int kCapacity = 64;

  GuardedRange() = default;
  // Registers [base, base + size), mapped with protection prot, installing the handler if it
  // is not yet installed. guarded() is false when the table is full.
  GuardedRange(void* base, std::size_t size, int prot);
  ~GuardedRange();
  GuardedRange(const GuardedRange&) = delete;
  GuardedRange& operator=(const GuardedRange&) = delete;
  GuardedRange(GuardedRange&& other) noexcept;
  GuardedRange& operator=(GuardedRange&& other) noexcept;

  // Whether the handler has been installed in this process (by the first registration).
  static bool installed();

  bool guarded() const { return entry_ >= 0; }
  // A fault inside the range has been turned into zero pages since it was registered: nothing
  // read from it since is the object's, and nothing written reaches the object.
  bool broken() const;
  // Unregisters; call it before unmapping the range.
  void release();

 private:
  int entry_ = -1;
};

// How many faults the handler has turned into broken ranges in this process (for tests and the
// logs' counts).
unsigned long guarded_faults();

}  // namespace protocol
