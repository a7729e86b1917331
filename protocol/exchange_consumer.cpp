#include "exchange_consumer.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "exchange_layout.h"

namespace protocol {

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often an idle consumer checks that its object has not been replaced.
constexpr int64_t kRecheckMs = 500;
// How long frame numbers must stay below the last one read before they are followed: the
// producer puts a scribbled write_sequence back within a frame or 100 ms, whichever is first.
constexpr int64_t kBackwardsMs = 200;
// After a mapping was dropped, attaching is tried this often for a second, then every 100 ms:
// the producer puts its header back before its next frame.
constexpr int kReattachMs = 10;
constexpr int kWaitMs = 100;

}  // namespace

ExchangeConsumer::ExchangeConsumer(const std::string& name, Log log, const ShmGroup& group)
    : name_(name), log_(std::move(log), "frame exchange " + name), group_(group) {}

void ExchangeConsumer::log_once(const std::string& text) { log_.say(text); }

void ExchangeConsumer::try_attach() {
  if (mapping_.mapped()) return;
  bool missing = false;
  SharedMapping candidate;
  const std::string error =
      candidate.open_existing(name_, &missing, SharedMapping::Access::kReadWrite, 0, group_);
  if (!error.empty()) {
    log_once(missing ? "waiting for a producer to create frame exchange " + name_ : error);
    return;
  }
  // The header is read under the guard too: a shrink now makes it zeros, which is "not ready".
  std::string problem = view_.attach(candidate.base(), candidate.size());
  if (problem.empty() && candidate.broken()) problem = kNotReady;
  if (!problem.empty()) view_.detach();
  if (problem == kNotReady) return;
  if (!problem.empty()) {
    log_once("frame exchange " + name_ + " refused: " + problem);
    return;
  }
  mapping_ = std::move(candidate);
  // A consumer that died while copying may have left its claim behind.
  view_.header().claimed_slot.store(kNoSlot, std::memory_order_seq_cst);
  generation_ = 0;
  idle_since_ms_ = now_ms();
  log_once("attached to frame exchange " + name_);
}

void ExchangeConsumer::detach(const std::string& why) {
  view_.detach();
  mapping_.reset();
  generation_ = 0;
  detached_at_ms_ = now_ms();
  log_once("frame exchange " + name_ + " " + why + "; waiting for a new one");
}

void ExchangeConsumer::restore_own_words() {
  ExchangeHeader& h = view_.header();
  if (mark_ != 0 && h.released.load(std::memory_order_relaxed) != mark_) {
    h.released.store(mark_, std::memory_order_release);
    h.release_signal.fetch_add(1, std::memory_order_acq_rel);
    futex_wake_all(h.release_signal);
  }
  if (h.claimed_slot.load(std::memory_order_relaxed) != kNoSlot)
    h.claimed_slot.store(kNoSlot, std::memory_order_seq_cst);
}

uint64_t ExchangeConsumer::session_start(uint32_t generation, bool lossless) const {
  if (!lossless) return 0;  // live: the newest
  // Our own marks first: the shared one may have been written over.
  for (const uint64_t mark : {mark_, earlier_mark_}) {
    const uint64_t frame = mark_sequence(mark, generation);
    if (frame != 0 && make_mark(generation, frame) == mark) return frame;
  }
  return mark_sequence(view_.header().released.load(std::memory_order_acquire), generation);
}

uint64_t ExchangeConsumer::read(uint8_t* out, std::mutex* guard, std::atomic<uint64_t>* published,
                                const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return 0;
    if (!mapping_.mapped()) {
      try_attach();
      if (!mapping_.mapped()) {
        log_.flush();
        const bool soon = detached_at_ms_ >= 0 && now_ms() - detached_at_ms_ < 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(soon ? kReattachMs : kWaitMs));
        continue;
      }
    }
    if (!mapping_.intact()) {
      detach(mapping_.broken() ? "was shrunk while a frame was copied (its pages read as zeros)"
                               : "was shrunk or lost pages after attaching");
      continue;
    }
    if (const char* field = view_.changed()) {
      // Never used as it now reads: attaching anew checks it whole again.
      detach(std::string("changed its ") + field + " after attaching");
      continue;
    }
    restore_own_words();
    ExchangeHeader& h = view_.header();
    const uint32_t generation = h.generation.load(std::memory_order_acquire);
    if (generation == 0) {  // a producer is resetting the ring
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const bool lossless = h.lossless.load(std::memory_order_relaxed) != 0;
    if (generation != generation_) {
      generation_ = generation;
      // Lossless: carry on after the last frame released in this session; live: the newest.
      last_ = session_start(generation, lossless);
      backwards_since_ms_ = -1;
    }
    const uint32_t signal = h.frame_signal.load(std::memory_order_acquire);
    int wait_ms = kWaitMs;
    if (h.write_sequence.load(std::memory_order_acquire) < last_) {
      // Within a session the newest frame only grows. Numbers that stay back belong to a
      // producer that did not start a session of its own: follow its frames rather than wait
      // for them to pass the old numbers. A scribble is put right before that.
      const int64_t now = now_ms();
      if (backwards_since_ms_ < 0) backwards_since_ms_ = now;
      if (now - backwards_since_ms_ >= kBackwardsMs) {
        log_once("frame exchange " + name_ + ": frame numbers went back; following the newest");
        last_ = 0;
        backwards_since_ms_ = -1;
      }
      wait_ms = kReattachMs;
    } else {
      backwards_since_ms_ = -1;
    }
    uint64_t sequence = 0;
    const int i = view_.pick_slot(last_, lossless, &sequence);
    if (i < 0) {
      if (now_ms() - idle_since_ms_ > kRecheckMs) {
        idle_since_ms_ = now_ms();
        if (mapping_.replaced(name_)) {
          detach("was replaced");
          continue;
        }
      }
      futex_wait(h.frame_signal, signal, wait_ms);
      continue;
    }
    if (!view_.copy_frame(uint32_t(i), sequence, generation, out, guard, published, &mapping_))
      continue;
    last_ = sequence;
    idle_since_ms_ = now_ms();
    log_.flush();  // the limit's count, once its window is over
    return sequence;
  }
}

void ExchangeConsumer::release() {
  if (!mapping_.mapped() || generation_ == 0 || last_ == 0 || !mapping_.intact()) return;
  ExchangeHeader& h = view_.header();
  const uint64_t mark = make_mark(generation_, last_);
  if ((mark >> 40) != (mark_ >> 40)) earlier_mark_ = mark_;
  mark_ = mark;
  h.released.store(mark, std::memory_order_release);
  h.release_signal.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(h.release_signal);
}

}  // namespace protocol
