#include "exchange_producer.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "exchange_layout.h"

namespace board {

namespace {

ExchangeHeader& header_of(const SharedMapping& m) { return *static_cast<ExchangeHeader*>(m.base()); }

// Nonzero, and different from the previous session's with near certainty.
uint32_t new_generation(uint32_t previous) {
  std::random_device rd;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint32_t g = rd() ^ uint32_t(now.tv_nsec) ^ (uint32_t(::getpid()) << 12);
  while (g == 0 || (g & 0xFFFFFF) == (previous & 0xFFFFFF)) g = g * 2654435761u + 1;
  return g;
}

void write_fixed_fields(ExchangeHeader& h, const ExchangeGeometry& g) {
  h.version = kExchangeVersion;
  h.header_bytes = sizeof(ExchangeHeader);
  h.width = kFrameWidth;
  h.height = kFrameHeight;
  h.slot_count = kSlotCount;
  h.frame_bytes = kFrameBytes;
  h.slot_table = g.slot_table;
  h.slot_data = g.slot_data;
  h.slot_stride = g.slot_stride;
  h.total_bytes = g.total_bytes;
}

}  // namespace

ExchangeProducer::ExchangeProducer(const std::string& name, bool lossless) : lossless_(lossless) {
  const ExchangeGeometry g = standard_geometry();
  bool missing = false;
  bool reuse = false;
  if (mapping_.open_existing(name, &missing).empty()) {
    const std::string problem = validate_header(mapping_.base(), mapping_.size());
    reuse = problem.empty() && header_of(mapping_).total_bytes == g.total_bytes;
    if (!reuse) {
      // Not ours, or another layout: a new object, so whoever maps the old one is not corrupted.
      mapping_.reset();
      ::shm_unlink(name.c_str());
    }
  }
  if (!reuse) {
    const std::string error = mapping_.create(name, g.total_bytes);
    if (!error.empty()) throw std::runtime_error(error);
  }

  ExchangeHeader& h = header_of(mapping_);
  const uint32_t previous = reuse ? h.generation.load() : 0;
  // Generation 0 tells a consumer that the ring is being reset; it waits instead of reading.
  h.generation.store(0, std::memory_order_seq_cst);
  if (!reuse) write_fixed_fields(h, g);
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    SlotHeader& slot = slot_header(mapping_.base(), i);
    // Even and changed: a copy that overlapped the restart fails its check, a slot a crashed
    // producer left odd becomes usable.
    const uint64_t lock = slot.lock.load(std::memory_order_relaxed);
    slot.lock.store((lock | 1) + 1, std::memory_order_seq_cst);
    slot.sequence.store(0, std::memory_order_relaxed);
  }
  h.write_sequence.store(0, std::memory_order_relaxed);
  h.drops.store(0, std::memory_order_relaxed);
  if (!reuse) {
    h.released.store(0, std::memory_order_relaxed);
    h.claimed_slot.store(kNoSlot, std::memory_order_relaxed);
  }
  h.lossless.store(lossless ? 1 : 0, std::memory_order_relaxed);
  generation_ = new_generation(previous);
  h.generation.store(generation_, std::memory_order_release);
  // Last, so a consumer that sees the magic sees a whole header.
  h.magic.store(kExchangeMagic, std::memory_order_release);
  futex_wake_all(h.frame_signal);
}

uint64_t ExchangeProducer::drops() const {
  return header_of(mapping_).drops.load(std::memory_order_relaxed);
}

int ExchangeProducer::pick_slot(uint32_t claimed) const {
  ExchangeHeader& h = header_of(mapping_);
  const uint64_t released =
      mark_sequence(h.released.load(std::memory_order_acquire), generation_);
  int best = -1;
  uint64_t best_sequence = 0;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (i == claimed) continue;
    const uint64_t sequence = slot_header(mapping_.base(), i).sequence.load(std::memory_order_relaxed);
    if (lossless_ && sequence > released) continue;
    if (best < 0 || sequence < best_sequence) {
      best = int(i);
      best_sequence = sequence;
    }
  }
  return best;
}

bool ExchangeProducer::write(const uint8_t* frame, const std::function<bool()>& stop) {
  ExchangeHeader& h = header_of(mapping_);
  const uint64_t sequence = written_ + 1;
  for (;;) {
    const uint32_t release_seen = h.release_signal.load(std::memory_order_acquire);
    const uint32_t claimed = h.claimed_slot.load(std::memory_order_seq_cst);
    const int i = pick_slot(claimed);
    if (i < 0) {
      if (stop && stop()) return false;
      futex_wait(h.release_signal, release_seen, 100);
      continue;
    }
    SlotHeader& slot = slot_header(mapping_.base(), uint32_t(i));
    // Odd only while we write: a lock left odd by anyone scribbling on the table must not turn
    // the parity round, or the consumer would take a slot being written for a stable one.
    const uint64_t lock = slot.lock.load(std::memory_order_relaxed) & ~uint64_t(1);
    slot.lock.store(lock + 1, std::memory_order_seq_cst);
    if (h.claimed_slot.load(std::memory_order_seq_cst) == uint32_t(i)) {
      // The consumer claimed it meanwhile and may be copying: leave it as it was.
      slot.lock.store(lock, std::memory_order_release);
      continue;
    }
    const uint64_t old = slot.sequence.load(std::memory_order_relaxed);
    if (old != 0 && old > mark_sequence(h.released.load(std::memory_order_acquire), generation_))
      h.drops.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(slot_pixels(mapping_.base(), uint32_t(i)), frame, kFrameBytes);
    slot.sequence.store(sequence, std::memory_order_relaxed);
    slot.lock.store(lock + 2, std::memory_order_release);
    h.write_sequence.store(sequence, std::memory_order_release);
    h.frame_signal.store(uint32_t(sequence), std::memory_order_release);
    futex_wake_all(h.frame_signal);
    written_ = sequence;
    return true;
  }
}

}  // namespace board
