// The receiver's small state file: the running total of crossings, the next report sequence
// number and the last sequence number the broker acknowledged, so that a restarted receiver
// continues its totals and never gives a sequence number twice.
//
// The file is 1024 bytes: two slots of 512, written in turn in place (pwrite and fdatasync), each
// a text ended by its own checksum and padded with zero bytes:
//   tripline-receiver-state 2
//   generation 17
//   next_seq 42
//   total 317
//   acked 40
//   crc 5a0c77d1
// (crc: CRC-32 of the lines above it, eight lower-case hex digits). The slot with the higher
// generation among the whole ones holds the state, so a write torn by a crash costs that write
// alone. Writing in place needs no new disk space, so a full disk cannot stop the state from
// being saved once the file exists. Receivers before this one wrote version 1, the same lines
// without generation and crc, replaced whole; such a file is read and then written anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"

namespace receiver {

struct State {
  uint64_t next_seq = 1;  // sequence numbers start at 1; 0 means "none acknowledged"
  int64_t total = 0;      // never negative: a count is never negative
  uint64_t acked = 0;
};

constexpr std::size_t kStateSlotBytes = 512;
constexpr std::size_t kStateFileBytes = 2 * kStateSlotBytes;

// Digits only, within 64 bits.
bool parse_decimal_u64(const std::string& text, uint64_t* out);

// One slot's bytes (kStateSlotBytes, zero padded).
std::string format_slot(const State& state, uint64_t generation);
// A slot's state and generation; none, with *error, when it is not whole or holds an impossible
// value (next_seq 0, acked not below next_seq, a total out of range).
std::optional<State> parse_slot(const std::string& bytes, uint64_t* generation, std::string* error);
// The state of a whole file of either version; none, with *error saying why.
std::optional<State> parse_state(const std::string& bytes, std::string* error);

// The file on disk, kept open: load at start, then save after every change.
class StateFile {
 public:
  // Reads path. A missing file is a fresh state. A file that is damaged, holds an impossible
  // value or is not a regular file is set aside whole (renamed to path.bad-TIME) with one line in
  // *lines, and the state starts fresh: the caller goes on from what it can trust (the outbox).
  // Then the file is made anew (or from version 1) if needed. Never throws for what is in the
  // file; a failure to write it is said in *lines and tried again by save().
  StateFile(std::string path, std::vector<std::string>* lines);
  const State& loaded() const { return loaded_; }
  // True when the file could not be trusted and was set aside (or could not be read).
  bool set_aside() const { return set_aside_; }
  // "" on success, else one line saying why; the file keeps its last good state on failure.
  std::string save(const State& state);
  // The file exists and is open for saving.
  bool writable() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

 private:
  std::string create(const State& state);

  std::string path_;
  plumbing::Fd fd_;
  State loaded_;
  bool set_aside_ = false;
  uint64_t generation_ = 0;
};

}  // namespace receiver
