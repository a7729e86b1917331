// The box channel: how libshm_mirel's ret_write hands every published box list to any number of
// outside readers (tripline-boxes, the console, the demo, tests) without ever waiting for them.
//
// A POSIX shared-memory object (its name: shm_names.h) holds a broadcast ring. The single writer
// creates it and appends records; readers map it read-only and follow at their own pace, most
// through BoxFollower (box_channel_follower.h). The writer never looks at readers: a reader that
// falls more than the ring's size behind has lost lists, which it sees as a gap in the list
// numbers. After each record the writer bumps a wake-up word and wakes whoever sleeps on it (a
// futex shared between processes: FUTEX_WAKE never waits), so readers need not poll.
//
// Layout, version 2, all integers little-endian as the machine stores them:
//   offset  0  u64 magic        kBoxChannelMagic, stored last when the writer sets up the object
//   offset  8  u32 version      kBoxChannelVersion
//   offset 12  u32 header_bytes kBoxHeaderBytes: the ring starts here
//   offset 16  u64 ring_bytes   kBoxRingBytes, a multiple of 8
//   offset 24  atomic u64 head      ring position (bytes, ever growing) after the last whole record
//   offset 32  atomic u64 reserved  ring position after the record being written; a reader's
//                                   copy of bytes at position p is good while reserved stays at
//                                   most p + ring_bytes
//   offset 40  atomic u64 next_list number the next record will carry (from 1)
//   offset 48  atomic u64 too_large lists dropped because one record would not fit in the ring
//   offset 56  u32 writer_pid
//   offset 60  atomic u32 wake      one more (wrapping) after each record, stored after head; a
//                                   futex word: a reader reads it, finds nothing new, and sleeps
//                                   while it is unchanged. New in version 2: version 1 had no
//                                   wake-up, and its readers polled.
// A record starts at a position that is a multiple of 8 and wraps around the ring's end:
//   u32 record magic kBoxRecordMagic, u32 value count n, u64 list number, u64 frame sequence,
//   i64 milliseconds (getms), then n int32 values (x1, y1, x2, y2 per box), padded to 8 bytes.
//
// Both sides map the object through SharedMapping: the writer creates it with every page
// reserved, mode 0600 (0660 with the group of the setting), and a reader refuses one that is not
// fully backed or not its user's or the group's; a writer takes over only its own user's. Both
// mappings are guarded (mapping_guard.h): a channel shrunk under either side reads as zeros
// instead of raising SIGBUS, and the side that finds it broken opens it anew.
//
// Every field is the writer's. It keeps them all in its own memory and writes them from there,
// never reading back what a peer may have written: the fixed fields (magic, version, geometry)
// are put back before each record whenever they differ, and head, reserved, next_list and
// too_large are stored from the writer's copy. A reader takes the geometry from this build,
// never from the header; it range-checks every position and count it reads (a head that is not
// a multiple of 8 is an overrun), and treats a header whose magic, version or geometry changes
// after it opened the channel as a new channel (replaced() turns true and next() reads nothing
// more).
//
// What a reader shows (box_channel_follower.h applies it for every reader): a box is x1, y1, x2,
// y2 with 0 <= x1 <= x2 <= 1920 and 0 <= y1 <= y2 <= 1080, the picture with its edges, to which
// tripline's decoding clamps every box. A box outside that, and values after the last whole box,
// are dropped and counted, never clipped: a clipped box would show what no detector said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared_memory.h"
#include "shm_names.h"

namespace protocol {

constexpr uint64_t kBoxChannelMagic = 0x31584f4250495254ull;  // "TRIPBOX1"
constexpr uint32_t kBoxChannelVersion = 2;
constexpr uint32_t kBoxHeaderBytes = 4096;
constexpr uint64_t kBoxRingBytes = 8ull << 20;
constexpr uint32_t kBoxRecordMagic = 0xb0c5b0c5u;
constexpr std::size_t kBoxRecordHeaderBytes = 32;
// How long a reader waits for a changed header to be put back before it takes the channel for
// another one (see BoxReader::replaced).
constexpr int64_t kHeaderGraceMs = 300;

// Bytes one record with n values takes in the ring.
uint64_t box_record_bytes(uint64_t values);

// Why a mapped object of file_bytes bytes with this header is not a channel we can read, or ""
// when it is one. Checks every field a reader relies on.
std::string check_box_header(const void* header, std::size_t file_bytes);

// A channel name as shm_open wants it: one leading '/', no other '/'. "" when it is not valid.
std::string box_channel_name(const std::string& name);

struct BoxList {
  uint64_t list = 0;      // from 1, one more for each list the writer published
  uint64_t sequence = 0;  // the frame's sequence number in the exchange
  int64_t ms = 0;
  std::vector<int32_t> values;
  uint64_t dropped = 0;  // boxes that drop_boxes_outside_picture took out of values
};

// The rule above: keeps the boxes within the picture, in order, and returns how many it dropped
// (a trailing part of a box counts as one).
uint64_t drop_boxes_outside_picture(std::vector<int32_t>* values);

class BoxWriter {
 public:
  // Creates or takes over the named object (SharedMapping::open_or_create: another user's
  // object is refused and left alone). nullptr, with the reason in *error, on failure; *why (if
  // given) says whether the name holds an object to leave alone (kForeign: another user's;
  // kEmpty: one that another process is making this moment) rather than one that failed to be
  // made (kUnusable).
  static std::unique_ptr<BoxWriter> open(const std::string& name, std::string* error,
                                         const ShmGroup& group = {},
                                         SharedMapping::Refusal* why = nullptr);
  ~BoxWriter();
  BoxWriter(const BoxWriter&) = delete;
  BoxWriter& operator=(const BoxWriter&) = delete;

  // Never waits. false when the list is too large for the ring (it is counted, and its number
  // skipped so readers see the loss).
  bool publish(uint64_t sequence, int64_t ms, const int32_t* values, std::size_t count);
  uint64_t published() const { return next_list_ - 1; }
  // The object was shrunk under the writer (or lost pages): what it publishes reaches no
  // reader. Open the name anew.
  bool lost() const { return !mapping_.intact(); }

 private:
  explicit BoxWriter(SharedMapping mapping);
  // Puts back the fixed fields if they differ, and stores the positions from our copy.
  void restore_header();
  SharedMapping mapping_;
  unsigned char* map_;
  uint64_t head_ = 0, next_list_ = 1, too_large_ = 0;
};

class BoxReader {
 public:
  // Why open gave no reader.
  enum class Refusal {
    kNotYet,        // no such object, or one its writer has not set up yet: worth a retry
    kOtherVersion,  // a box channel of another layout version: a writer of this build sets it
                    // up anew, so this too is worth a retry
    kNotAChannel,   // a bad name, or an object that is no box channel of this build
    kNotOurs,       // an object of another user (and not the group's): refused, and waited
                    // for, as its owner may remove it
  };
  // Where a new reader starts: after the newest record (lists published before it started are
  // not its business), or at the oldest when the ring still holds every list since the writer
  // set the channel up (for a reader that waited for the channel: each of its lists is new to
  // it), else after the newest too.
  enum class Start { kAfterNewest, kOldestIfAll };
  // Maps the named object read-only. nullptr with the reason in *error (and its kind in *why, if
  // given) if it does not exist or is not a valid channel.
  static std::unique_ptr<BoxReader> open(const std::string& name, std::string* error,
                                         Refusal* why = nullptr, Start start = Start::kAfterNewest,
                                         const ShmGroup& group = {});
  ~BoxReader();
  BoxReader(const BoxReader&) = delete;
  BoxReader& operator=(const BoxReader&) = delete;

  enum class Result { kList, kNone, kOverrun };
  // kList: *out holds the next list. kNone: nothing new. kOverrun: the writer overwrote what we
  // had not read yet; reading goes on at the newest record, and the next list's number shows how
  // many were lost.
  Result next(BoxList* out);
  // The number the first list this reader gets should carry; lower numbers were published
  // before it started.
  uint64_t first_list() const { return first_list_; }
  // The channel mapped here is no longer the one to read: the name now refers to another object
  // (a writer set it up anew), the header's magic, version or geometry has stayed changed since
  // open for kHeaderGraceMs (a scribble is put right by the writer's next record), or the object
  // was shrunk under us. A name that is gone is not a replacement.
  bool replaced() const;
  // Why replaced() is true, or "".
  std::string replaced_why() const;
  // The channel was shrunk under a copy: nothing more is read from this mapping.
  bool broken() const { return mapping_.broken(); }
  // The process that last opened the channel as its writer: a writer that takes the channel over
  // (tripline restarted) puts its own here, however short the pause between the two.
  uint32_t writer_pid() const;

  // Sleeps until the writer adds a record after the last next() looked (at once if it already
  // has), or for timeout_ms; a signal may end it early. Callers call next() again either way.
  void sleep(int timeout_ms) const;
  // The writer's wake-up count as the last next() saw it; it changes with every record added.
  uint32_t wakes_seen() const { return wakes_seen_; }

 private:
  BoxReader(SharedMapping mapping, std::string name, Start start);
  bool header_changed() const;
  SharedMapping mapping_;
  const unsigned char* map_;
  std::string name_;
  uint64_t position_ = 0;
  uint64_t first_list_ = 0;
  uint32_t wakes_seen_ = 0;
  // Since when the header has been seen changed (-1: it is sound), for kHeaderGraceMs.
  mutable int64_t header_changed_since_ms_ = -1;
};

}  // namespace protocol
