// The frame exchange: one POSIX shared-memory object (shm_open; its name: shm_names.h) written by
// one producer (exchange_producer.h) and read by one consumer (exchange_consumer.h).
//
// Layout, version 1. All offsets count from the start of the mapping; multi-byte fields are in
// the machine's own byte order (both sides run on the same board).
//
//   ExchangeHeader at offset 0 (kHeaderBytes, 256 bytes)
//     magic           u32  kExchangeMagic; stored last by the creator (release), so 0 means
//                          "still being created" and is waited on, not refused
//     version         u32  kExchangeVersion
//     header_bytes    u32  sizeof(ExchangeHeader)
//     width, height   u32  1920, 1080
//     frame_bytes     u64  3,110,400 (I420, see frame_format.h)
//     slot_count      u32  kSlotCount
//     slot_table      u64  offset of the slot table (slot_count SlotHeader records)
//     slot_data       u64  offset of slot 0's pixels; slot i's pixels start at
//                          slot_data + i * slot_stride
//     slot_stride     u64  bytes from one slot's pixels to the next (>= frame_bytes)
//     total_bytes     u64  size the creator gave the object
//     generation      atomic u32  producer session id, fresh at every producer start; 0 while
//                          a (re)starting producer resets the ring. Sequence numbers restart at
//                          1 in every session.
//     lossless        atomic u32  1: the producer waits for the consumer's release before it
//                          reuses a slot; 0 (live): it overwrites the oldest frame and counts a
//                          drop
//     write_sequence  atomic u64  sequence number of the newest complete frame, 0 for none
//     released        atomic u64  consumer's release mark: (generation & 0xFFFFFF) << 40 |
//                          sequence of the frame last released with shm_pop; a mark of an older
//                          session reads as "nothing released"
//     drops           atomic u64  frames overwritten before the consumer released them
//     claimed_slot    atomic u32  slot the consumer is copying, kNoSlot when none; the producer
//                          never starts writing a claimed slot (see below)
//     frame_signal    atomic u32  low 32 bits of write_sequence, a futex word woken per frame
//     release_signal  atomic u32  bumped at every release, a futex word a lossless producer sleeps
//     on producer_pid    atomic u32  process id of the producer of the current session, for the
//                          line a second producer refuses with; 0 from producers before it existed
//
//   SlotHeader[slot_count] at slot_table (64 bytes each)
//     lock            atomic u64  even: stable; odd: the producer is writing the pixels
//     sequence        atomic u64  sequence number of the frame in the slot, 0 for empty
//
//   pixels, slot_count * slot_stride bytes at slot_data
//
// Never torn: the consumer stores claimed_slot = k and then loads slot k's lock; the producer
// makes a slot's lock odd and then loads claimed_slot, backing off if it is k. Both pairs are
// sequentially consistent, so at least one side sees the other: either the consumer sees the odd
// lock and retries, or the producer skips the slot. The consumer also checks that the lock and
// the generation are unchanged after its copy. A consumer that dies while claiming leaves one
// slot unused until it comes back; the producer still has the others.
//
// One producer: a producer holds an exclusive flock on the object for as long as it runs (the
// kernel drops it however the process ends), and a second one refuses to start while it is held.
//
// Trust: each side keeps in its own memory what it wrote and works from that copy, puts the
// shared words back whenever they differ, and checks every word the other side writes before it
// uses it, so that no single write into the object can hold either side for longer than a few
// frame intervals:
// - the producer owns the fixed fields, generation, lossless, write_sequence, drops,
//   producer_pid and the slot table; it restores them at every step (before each frame, and
//   every 100 ms while a lossless producer waits);
// - the consumer owns released and claimed_slot; it restores them at every step too (a lost
//   release would leave a lossless producer waiting for a consumer that waits for frames);
// - the producer takes a release mark only if it is of its session, and neither goes back nor
//   runs ahead of the newest frame written; any other is ignored (one line per episode) and the
//   producer goes on from the last sound mark;
// - the consumer checks the header once when it attaches and keeps the geometry in its own
//   memory (ExchangeView); afterwards it reads only the words that change while frames flow,
//   each checked before use, and compares the fixed fields with its copy before every frame. A
//   header whose magic, version or geometry changed is a new exchange: the consumer says which
//   field and attaches anew. Frame numbers that go back within a session are followed only once
//   they stay back for kBackwardsMs: a scribble is put right by the producer before that.
// The futex words (frame_signal, release_signal) carry no meaning; a scribble on them costs at
// most one 100 ms wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "frame_format.h"
#include "shared_memory.h"

namespace protocol {

constexpr uint32_t kExchangeMagic = 0x54524C58;  // "XLRT" in memory on little-endian
constexpr uint32_t kExchangeVersion = 1;
constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kMaxSlots = 64;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr std::size_t kHeaderBytes = 256;
constexpr std::size_t kPageBytes = 4096;

struct ExchangeHeader {
  std::atomic<uint32_t> magic;
  uint32_t version;
  uint32_t header_bytes;
  uint32_t width;
  uint32_t height;
  uint32_t slot_count;
  uint64_t frame_bytes;
  uint64_t slot_table;
  uint64_t slot_data;
  uint64_t slot_stride;
  uint64_t total_bytes;
  std::atomic<uint32_t> generation;
  std::atomic<uint32_t> lossless;
  std::atomic<uint64_t> write_sequence;
  std::atomic<uint64_t> released;
  std::atomic<uint64_t> drops;
  std::atomic<uint32_t> claimed_slot;
  std::atomic<uint32_t> frame_signal;
  std::atomic<uint32_t> release_signal;
  std::atomic<uint32_t> producer_pid;
};
static_assert(sizeof(ExchangeHeader) <= kHeaderBytes, "header outgrew its room");

struct alignas(64) SlotHeader {
  std::atomic<uint64_t> lock;
  std::atomic<uint64_t> sequence;
};

// Words that both processes change must be lock-free, so they work across address spaces.
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "shared words need lock-free atomics");

// Where the parts of version 1 lie, for kSlotCount slots of kFrameBytes.
struct ExchangeGeometry {
  uint64_t slot_table;
  uint64_t slot_data;
  uint64_t slot_stride;
  uint64_t total_bytes;
};
ExchangeGeometry standard_geometry();

// Check a header that someone else wrote, against the size actually mapped. Returns "" when it
// can be trusted, otherwise one line naming the first field that is wrong and why. Safe to call on
// arbitrary bytes: it reads only within mapped_size. A magic of 0 gives kNotReady.
std::string validate_header(const void* data, std::size_t mapped_size);
constexpr const char* kNotReady = "not initialised yet";

// The sequence recorded in a release mark of session generation, 0 if the mark is older.
uint64_t mark_sequence(uint64_t mark, uint32_t generation);
uint64_t make_mark(uint32_t generation, uint64_t sequence);

// Slot i's header and pixels; only valid for a header that passed validate_header.
SlotHeader& slot_header(void* base, uint32_t i);
uint8_t* slot_pixels(void* base, uint32_t i);

// The fixed fields of a header, as its reader saw them when it validated it.
struct ExchangeFixed {
  uint32_t magic, version, header_bytes, width, height, slot_count;
  uint64_t frame_bytes, slot_table, slot_data, slot_stride, total_bytes;
};
ExchangeFixed fixed_fields(const ExchangeHeader& h);
// The first fixed field in which two copies differ ("magic number", "slot count", ...), or
// nullptr when they agree.
const char* changed_field(const ExchangeFixed& was, const ExchangeFixed& now);

// A validated exchange as a reader holds it: where it is, and its geometry kept in the reader's
// own memory, so that nothing written into the header later can move a slot or a frame.
class ExchangeView {
 public:
  // Validates the header and keeps its geometry; "" or the reason, as validate_header.
  std::string attach(void* base, std::size_t mapped_size);
  void detach() { base_ = nullptr; }
  bool attached() const { return base_ != nullptr; }
  ExchangeHeader& header() const { return *static_cast<ExchangeHeader*>(base_); }
  // nullptr while the header's fixed fields are those attach saw, else the first that changed.
  const char* changed() const;
  uint32_t slot_count() const { return fixed_.slot_count; }
  // Slot i < slot_count() of the geometry seen at attach.
  SlotHeader& slot(uint32_t i) const;
  const uint8_t* pixels(uint32_t i) const;

  // The slot whose frame to read after `last`, or -1: live, the newest; lossless, the oldest.
  // Slots being written, and any claiming a sequence above newest (a scribble, not a frame),
  // are passed over.
  int pick_slot(uint64_t last, bool lossless, uint64_t* sequence) const;
  // Claims slot i, copies its frame into out (under guard if given) and checks it is the whole
  // frame `sequence` of session `generation`, and, when source is given, that its mapping did
  // not break meanwhile (the object shrunk under the copy: out holds zeros, not the frame).
  // *published, if given, is set under guard to what out holds (0 for nothing whole).
  bool copy_frame(uint32_t i, uint64_t sequence, uint32_t generation, uint8_t* out,
                  std::mutex* guard, std::atomic<uint64_t>* published,
                  const SharedMapping* source = nullptr) const;

 private:
  void* base_ = nullptr;
  ExchangeFixed fixed_{};
};

}  // namespace protocol
