#include "exchange_producer.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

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

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

}  // namespace

ExchangeProducer::ExchangeProducer(const std::string& name, bool lossless, const ShmGroup& group,
                                   Log log)
    : name_(name),
      lossless_(lossless),
      group_(group),
      log_(std::move(log), "frame exchange " + name) {
  bool refused = false;
  if (const std::string error = start(&refused); !error.empty()) throw std::runtime_error(error);
}

std::string ExchangeProducer::start(bool* refused) {
  const ExchangeGeometry& g = kGeometry;
  bool created = false;
  SharedMapping::Refusal why = SharedMapping::Refusal::kNone;
  std::string error = mapping_.open_or_create(name_, g.total_bytes, group_, &created, &why);
  *refused = why == SharedMapping::Refusal::kForeign || why == SharedMapping::Refusal::kEmpty;
  if (why == SharedMapping::Refusal::kEmpty)
    error =
        "frame exchange " + name_ + " is being made by another producer; not starting a second one";
  if (!error.empty()) return error;
  // The lock first: nothing of a live producer's object is touched, not even to replace it.
  if (!mapping_.try_lock()) {
    *refused = true;
    error = live_producer(name_, mapping_);
    mapping_.reset();
    return error;
  }
  bool reuse = !created && validate_header(mapping_.base(), mapping_.size()).empty() &&
               header_of(mapping_).total_bytes == g.total_bytes;
  if (!created && !reuse) {
    // Not an exchange, or another layout: a new object, so whoever maps the old one is not
    // corrupted.
    mapping_.reset();
    ::shm_unlink(name_.c_str());
    error = mapping_.create(name_, g.total_bytes, group_);
    if (!error.empty()) return error;
    // create() holds the new object's lock: a producer that opens it meanwhile finds it held.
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
    locks_[i] = (s.lock.load(std::memory_order_relaxed) | 1) + 1;
    sequences_[i] = 0;
    s.lock.store(locks_[i], std::memory_order_seq_cst);
    s.sequence.store(0, std::memory_order_relaxed);
  }
  sequence_ = 0;
  released_ = 0;
  doubting_ = false;
  h.write_sequence.store(0, std::memory_order_relaxed);
  h.drops.store(drops_, std::memory_order_relaxed);
  if (!reuse) {
    h.released.store(0, std::memory_order_relaxed);
    h.claimed_slot.store(kNoSlot, std::memory_order_relaxed);
  }
  h.lossless.store(lossless_ ? 1 : 0, std::memory_order_relaxed);
  h.producer_pid.store(uint32_t(::getpid()), std::memory_order_relaxed);
  generation_ = new_generation(previous);
  h.generation.store(generation_, std::memory_order_release);
  // Last, so a consumer that sees the magic sees a whole header.
  h.magic.store(kExchangeMagic, std::memory_order_release);
  futex_wake_all(h.frame_signal);
  return "";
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
  // The slot table before the words that announce frames: a consumer that sees write_sequence
  // again finds the slots as they were.
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    SlotHeader& s = slot(i);
    if (s.sequence.load(std::memory_order_relaxed) != sequences_[i])
      s.sequence.store(sequences_[i], std::memory_order_relaxed);
    if (s.lock.load(std::memory_order_relaxed) != locks_[i])
      s.lock.store(locks_[i], std::memory_order_seq_cst);
  }
  if (h.write_sequence.load(std::memory_order_relaxed) != sequence_)
    h.write_sequence.store(sequence_, std::memory_order_release);
  if (h.drops.load(std::memory_order_relaxed) != drops_)
    h.drops.store(drops_, std::memory_order_relaxed);
  if (h.generation.load(std::memory_order_relaxed) != generation_)
    h.generation.store(generation_, std::memory_order_release);
  if (h.lossless.load(std::memory_order_relaxed) != (lossless_ ? 1u : 0u))
    h.lossless.store(lossless_ ? 1 : 0, std::memory_order_relaxed);
  if (h.producer_pid.load(std::memory_order_relaxed) != uint32_t(::getpid()))
    h.producer_pid.store(uint32_t(::getpid()), std::memory_order_relaxed);
}

uint64_t ExchangeProducer::released() {
  const uint64_t mark = header_of(mapping_).released.load(std::memory_order_acquire);
  const uint64_t frame = mark_sequence(mark, generation_);
  const bool ours = make_mark(generation_, frame) == mark;
  std::string doubt;
  if (!ours) {
    // An earlier session's mark (or none) is "nothing released" until the consumer releases
    // a frame of this one.
    if (released_ != 0) doubt = "it is of another session";
  } else if (frame < released_) {
    doubt = "it goes back from frame " + std::to_string(released_);
  } else if (frame > sequence_) {
    doubt = "it runs ahead of frame " + std::to_string(sequence_) + ", the newest written";
  }
  if (doubt.empty()) {
    if (ours) released_ = frame;
    doubting_ = false;
    return released_;
  }
  if (!doubting_)
    log_.say("frame exchange " + name_ + ": release mark " + hex(mark) + " ignored (" + doubt +
             "); going on from frame " + std::to_string(released_) + ", the last sound one");
  doubting_ = true;
  return released_;
}

int ExchangeProducer::pick_slot(uint32_t claimed, uint64_t released) const {
  int best = -1;
  uint64_t best_sequence = 0;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (i == claimed) continue;
    const uint64_t sequence = sequences_[i];
    if (lossless_ && sequence > released) continue;
    if (best < 0 || sequence < best_sequence) {
      best = int(i);
      best_sequence = sequence;
    }
  }
  return best;
}

bool ExchangeProducer::write(const uint8_t* frame, const std::function<bool()>& stop) {
  for (;;) {
    if (!mapping_.intact()) {
      // Shrunk (or its pages taken) under us: whatever we write there is lost, and a consumer
      // cannot read it. A new object, a new session; a peer that shrinks that one too while it
      // is made costs another try.
      log_.say("frame exchange " + name_ +
               " was shrunk or lost pages under the producer; making it anew");
      if (mapping_.mapped() && !mapping_.replaced(name_)) ::shm_unlink(name_.c_str());
      mapping_.reset();
      bool refused = false;
      if (const std::string error = start(&refused); !error.empty()) {
        if (refused) throw std::runtime_error(error);
        log_.say(error + "; trying again");
        if (stop && stop()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    ExchangeHeader& h = header_of(mapping_);
    restore_header();
    const uint32_t release_seen = h.release_signal.load(std::memory_order_acquire);
    const uint32_t claimed = h.claimed_slot.load(std::memory_order_seq_cst);
    const uint64_t released = this->released();
    const int i = pick_slot(claimed, released);
    if (i < 0) {
      if (stop && stop()) return false;
      futex_wait(h.release_signal, release_seen, 100);
      continue;
    }
    SlotHeader& s = slot(uint32_t(i));
    // Odd only while we write; from our own count, so a lock someone scribbled on cannot turn
    // the parity round and make the consumer take a slot being written for a stable one.
    const uint64_t lock = locks_[i];
    s.lock.store(lock + 1, std::memory_order_seq_cst);
    if (h.claimed_slot.load(std::memory_order_seq_cst) == uint32_t(i)) {
      // The consumer claimed it meanwhile and may be copying: leave it as it was.
      s.lock.store(lock, std::memory_order_release);
      continue;
    }
    const uint64_t sequence = sequence_ + 1;
    const uint64_t old = sequences_[i];
    std::memcpy(pixels(uint32_t(i)), frame, kFrameBytes);
    if (mapping_.broken()) continue;  // the frame went into zero pages: again, in a new object
    if (old != 0 && old > released) h.drops.store(++drops_, std::memory_order_relaxed);
    sequences_[i] = sequence;
    locks_[i] = lock + 2;
    s.sequence.store(sequence, std::memory_order_relaxed);
    s.lock.store(lock + 2, std::memory_order_release);
    sequence_ = sequence;
    h.write_sequence.store(sequence, std::memory_order_release);
    h.frame_signal.store(uint32_t(sequence), std::memory_order_release);
    futex_wake_all(h.frame_signal);
    ++written_;
    return true;
  }
}

}  // namespace protocol
