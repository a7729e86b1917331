#include "exchange_producer.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "exchange_layout.h"

namespace protocol {

namespace {

ExchangeHeader& header_of(const SharedMapping& m) {
  return *static_cast<ExchangeHeader*>(m.base());
}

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

// Open to the producer's user and group, whatever the umask of the service that runs it.
constexpr mode_t kExchangeMode = 0660;

// The producer's own geometry: what it wrote and works from, whatever the header says later.
const ExchangeGeometry kGeometry = standard_geometry();

// Why another producer's lock keeps us out, naming it when its header says who it is.
std::string live_producer(const std::string& name, const SharedMapping& m) {
  std::string who = "another producer";
  if (m.size() >= sizeof(ExchangeHeader)) {
    const uint32_t pid = header_of(m).producer_pid.load(std::memory_order_acquire);
    if (pid != 0) who = "a live producer (pid " + std::to_string(pid) + ")";
  }
  return "frame exchange " + name + " is in use by " + who + "; not starting a second one";
}

}  // namespace

ExchangeProducer::ExchangeProducer(const std::string& name, bool lossless) : lossless_(lossless) {
  const ExchangeGeometry& g = kGeometry;
  bool missing = false;
  bool reuse = false;
  if (mapping_.open_existing(name, &missing).empty()) {
    // The lock first: nothing of a live producer's object is touched, not even to replace it.
    if (!mapping_.try_lock()) throw std::runtime_error(live_producer(name, mapping_));
    const std::string problem = validate_header(mapping_.base(), mapping_.size());
    reuse = problem.empty() && header_of(mapping_).total_bytes == g.total_bytes &&
            mapping_.mode() == kExchangeMode;
    if (!reuse) {
      // Not ours, another layout or another mode: a new object, so whoever maps the old one is
      // not corrupted.
      mapping_.reset();
      ::shm_unlink(name.c_str());
    }
  } else if (!missing) {
    // There, but not an object we may map (not fully backed, say): replace it.
    ::shm_unlink(name.c_str());
  }
  if (!reuse) {
    std::string error = mapping_.create(name, g.total_bytes, kExchangeMode);
    if (error.empty()) error = mapping_.set_mode(kExchangeMode);
    if (!error.empty()) throw std::runtime_error(error);
    // A producer that opens the new object before we hold its lock must find it held; the lock
    // is ours unless one has already taken it.
    if (!mapping_.try_lock()) throw std::runtime_error(live_producer(name, mapping_));
  }

  ExchangeHeader& h = header_of(mapping_);
  const uint32_t previous = reuse ? h.generation.load() : 0;
  // Generation 0 tells a consumer that the ring is being reset; it waits instead of reading.
  h.generation.store(0, std::memory_order_seq_cst);
  if (!reuse) write_fixed_fields(h, g);
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    SlotHeader& s = slot(i);
    // Even and changed: a copy that overlapped the restart fails its check, a slot a crashed
    // producer left odd becomes usable.
    const uint64_t lock = s.lock.load(std::memory_order_relaxed);
    s.lock.store((lock | 1) + 1, std::memory_order_seq_cst);
    s.sequence.store(0, std::memory_order_relaxed);
  }
  h.write_sequence.store(0, std::memory_order_relaxed);
  h.drops.store(0, std::memory_order_relaxed);
  if (!reuse) {
    h.released.store(0, std::memory_order_relaxed);
    h.claimed_slot.store(kNoSlot, std::memory_order_relaxed);
  }
  h.lossless.store(lossless ? 1 : 0, std::memory_order_relaxed);
  h.producer_pid.store(uint32_t(::getpid()), std::memory_order_relaxed);
  generation_ = new_generation(previous);
  h.generation.store(generation_, std::memory_order_release);
  // Last, so a consumer that sees the magic sees a whole header.
  h.magic.store(kExchangeMagic, std::memory_order_release);
  futex_wake_all(h.frame_signal);
}

SlotHeader& ExchangeProducer::slot(uint32_t i) const {
  auto* base = static_cast<uint8_t*>(mapping_.base());
  return reinterpret_cast<SlotHeader*>(base + kGeometry.slot_table)[i];
}

uint8_t* ExchangeProducer::pixels(uint32_t i) const {
  return static_cast<uint8_t*>(mapping_.base()) + kGeometry.slot_data +
         uint64_t(i) * kGeometry.slot_stride;
}

void ExchangeProducer::restore_header() const {
  static const ExchangeFixed expected{
      kExchangeMagic,        kExchangeVersion,       sizeof(ExchangeHeader),
      uint32_t(kFrameWidth), uint32_t(kFrameHeight), kSlotCount,
      kFrameBytes,           kGeometry.slot_table,   kGeometry.slot_data,
      kGeometry.slot_stride, kGeometry.total_bytes};
  ExchangeHeader& h = header_of(mapping_);
  if (changed_field(expected, fixed_fields(h))) {
    // Hide the header while it is put back, so a consumer never takes half of it for whole.
    h.magic.store(0, std::memory_order_seq_cst);
    write_fixed_fields(h, kGeometry);
    h.magic.store(kExchangeMagic, std::memory_order_release);
  }
  if (h.generation.load(std::memory_order_relaxed) != generation_)
    h.generation.store(generation_, std::memory_order_release);
  if (h.lossless.load(std::memory_order_relaxed) != (lossless_ ? 1u : 0u))
    h.lossless.store(lossless_ ? 1 : 0, std::memory_order_relaxed);
  if (h.producer_pid.load(std::memory_order_relaxed) != uint32_t(::getpid()))
    h.producer_pid.store(uint32_t(::getpid()), std::memory_order_relaxed);
}

uint64_t ExchangeProducer::drops() const {
  return header_of(mapping_).drops.load(std::memory_order_relaxed);
}

int ExchangeProducer::pick_slot(uint32_t claimed) const {
  ExchangeHeader& h = header_of(mapping_);
  const uint64_t released = mark_sequence(h.released.load(std::memory_order_acquire), generation_);
  int best = -1;
  uint64_t best_sequence = 0;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (i == claimed) continue;
    const uint64_t sequence = slot(i).sequence.load(std::memory_order_relaxed);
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
    restore_header();
    const uint32_t release_seen = h.release_signal.load(std::memory_order_acquire);
    const uint32_t claimed = h.claimed_slot.load(std::memory_order_seq_cst);
    const int i = pick_slot(claimed);
    if (i < 0) {
      if (stop && stop()) return false;
      futex_wait(h.release_signal, release_seen, 100);
      continue;
    }
    SlotHeader& s = slot(uint32_t(i));
    // Odd only while we write: a lock left odd by anyone scribbling on the table must not turn
    // the parity round, or the consumer would take a slot being written for a stable one.
    const uint64_t lock = s.lock.load(std::memory_order_relaxed) & ~uint64_t(1);
    s.lock.store(lock + 1, std::memory_order_seq_cst);
    if (h.claimed_slot.load(std::memory_order_seq_cst) == uint32_t(i)) {
      // The consumer claimed it meanwhile and may be copying: leave it as it was.
      s.lock.store(lock, std::memory_order_release);
      continue;
    }
    const uint64_t old = s.sequence.load(std::memory_order_relaxed);
    if (old != 0 && old > mark_sequence(h.released.load(std::memory_order_acquire), generation_))
      h.drops.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(pixels(uint32_t(i)), frame, kFrameBytes);
    s.sequence.store(sequence, std::memory_order_relaxed);
    s.lock.store(lock + 2, std::memory_order_release);
    h.write_sequence.store(sequence, std::memory_order_release);
    h.frame_signal.store(uint32_t(sequence), std::memory_order_release);
    futex_wake_all(h.frame_signal);
    written_ = sequence;
    return true;
  }
}

}  // namespace protocol
