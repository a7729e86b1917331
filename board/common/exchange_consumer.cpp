/*
 * Copies frames out of a shared-memory ring of slots and tells the producer how far it has got.
 * Each pass of read attaches if needed, picks a slot, claims it, copies the pixels and checks that
 * the slot's lock did not change meanwhile; a torn copy is dropped and the loop starts over.
 * release then posts the number of the last frame read, which a lossless producer waits for before
 * it reuses that slot, so it belongs after the work on the frame.
 */
#include "exchange_consumer.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "exchange_layout.h"
#include "settings.h"

namespace board {

namespace {

ExchangeHeader& header_of(const SharedMapping& m) { return *static_cast<ExchangeHeader*>(m.base()); }

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often an idle consumer checks that its object has not been removed or replaced.
constexpr int64_t kRecheckMs = 500;

}  // namespace

ExchangeConsumer::ExchangeConsumer(std::string name) : name_(std::move(name)) {}

// Drops a text equal to the last one logged, so read's retries every 100 ms report the same wait
// once.
void ExchangeConsumer::log_once(const std::string& text) {
  if (text == last_log_) return;
  last_log_ = text;
  board_log("%s", text.c_str());
}

// The candidate moves into mapping_ only after its header passed the check, so the rest of the
// class can use a mapped header without checking it again.
void ExchangeConsumer::try_attach() {
  if (mapping_.mapped()) return;
  bool missing = false;
  SharedMapping candidate;
  const std::string error = candidate.open_existing(name_, &missing);
  if (!error.empty()) {
    log_once(missing ? "waiting for a producer to create frame exchange " + name_ : error);
    return;
  }
  const std::string problem = validate_header(candidate.base(), candidate.size());
  if (problem == kNotReady) return;
  if (!problem.empty()) {
    log_once("frame exchange " + name_ + " refused: " + problem);
    return;
  }
  mapping_ = std::move(candidate);
  // A consumer that died while copying may have left its claim behind.
  header_of(mapping_).claimed_slot.store(kNoSlot, std::memory_order_seq_cst);
  // No running session has generation 0, so the next pass of read sets last_ afresh from this
  // header.
  generation_ = 0;
  idle_since_ms_ = now_ms();
  log_once("attached to frame exchange " + name_);
}

void ExchangeConsumer::detach(const char* why) {
  mapping_.reset();
  generation_ = 0;
  log_once("frame exchange " + name_ + " " + why + "; waiting for a new one");
}

// Returns -1 when nothing is newer than last_. With last_ at 7 and slots holding 8, 9 and 10,
// lossless takes 8 and live takes 10.
int ExchangeConsumer::pick_slot(uint64_t* sequence) const {
  ExchangeHeader& h = header_of(mapping_);
  const bool lossless = h.lossless.load(std::memory_order_relaxed) != 0;
  // A slot claiming a frame newer than the producer has announced holds no frame of its: taken,
  // a scribbled sequence would hide every later frame.
  const uint64_t newest = h.write_sequence.load(std::memory_order_acquire);
  int best = -1;
  for (uint32_t i = 0; i < h.slot_count; ++i) {
    const SlotHeader& slot = slot_header(mapping_.base(), i);
    if (slot.lock.load(std::memory_order_acquire) & 1) continue;
    const uint64_t s = slot.sequence.load(std::memory_order_acquire);
    if (s <= last_ || s > newest) continue;
    if (best < 0 || (lossless ? s < *sequence : s > *sequence)) {
      best = int(i);
      *sequence = s;
    }
  }
  return best;
}

// Blocks until a whole frame is in out, which needs kFrameBytes, and returns its sequence, or 0
// once stop says so. guard is held over both the copy and the store to published, so another
// holder sees pixels and number that match.
uint64_t ExchangeConsumer::read(uint8_t* out, std::mutex* guard, std::atomic<uint64_t>* published,
                                const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return 0;
    if (!mapping_.mapped()) {
      try_attach();
      if (!mapping_.mapped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    ExchangeHeader& h = header_of(mapping_);
    const uint32_t generation = h.generation.load(std::memory_order_acquire);
    if (generation == 0) {  // a producer is resetting the ring
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (generation != generation_) {
      generation_ = generation;
      // Lossless: carry on after the last frame released in this session; live: the newest.
      last_ = h.lossless.load(std::memory_order_relaxed)
                  ? mark_sequence(h.released.load(std::memory_order_acquire), generation)
                  : 0;
    }
    // Read before the slots are scanned: a frame finished after the scan changes the signal, and
    // the wait below returns at once instead of sleeping through it.
    const uint32_t signal = h.frame_signal.load(std::memory_order_acquire);
    uint64_t sequence = 0;
    const int i = pick_slot(&sequence);
    if (i < 0) {
      if (now_ms() - idle_since_ms_ > kRecheckMs) {
        idle_since_ms_ = now_ms();
        if (!mapping_.still_named(name_)) {
          detach("was removed or replaced");
          continue;
        }
      }
      futex_wait(h.frame_signal, signal, 100);
      continue;
    }
    SlotHeader& slot = slot_header(mapping_.base(), uint32_t(i));
    // Claim first, then read the lock; the producer makes the lock odd first, then reads the
    // claim. In this order at least one side sees the other and backs off.
    h.claimed_slot.store(uint32_t(i), std::memory_order_seq_cst);
    const uint64_t lock = slot.lock.load(std::memory_order_seq_cst);
    bool whole = !(lock & 1) && slot.sequence.load(std::memory_order_acquire) == sequence;
    if (whole) {
      std::unique_lock<std::mutex> hold;
      if (guard) hold = std::unique_lock<std::mutex>(*guard);
      std::memcpy(out, slot_pixels(mapping_.base(), uint32_t(i)), kFrameBytes);
      // A rewrite adds 2 to the lock, so 6 before and 8 after means mixed pixels, and published
      // becomes 0.
      whole = slot.lock.load(std::memory_order_acquire) == lock &&
              h.generation.load(std::memory_order_acquire) == generation;
      if (published) published->store(whole ? sequence : 0, std::memory_order_release);
    }
    // Cleared on failure too, or the producer would keep passing over this slot.
    h.claimed_slot.store(kNoSlot, std::memory_order_seq_cst);
    if (!whole) continue;
    last_ = sequence;
    idle_since_ms_ = now_ms();
    return sequence;
  }
}

void ExchangeConsumer::release() {
  if (!mapping_.mapped() || generation_ == 0 || last_ == 0) return;
  ExchangeHeader& h = header_of(mapping_);
  // The mark goes in before the signal, so a producer that wakes finds the new value.
  h.released.store(make_mark(generation_, last_), std::memory_order_release);
  h.release_signal.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(h.release_signal);
}

}  // namespace board
