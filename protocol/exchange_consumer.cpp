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

}  // namespace

ExchangeConsumer::ExchangeConsumer(std::string name, Log log)
    : name_(std::move(name)), log_(std::move(log)) {}

void ExchangeConsumer::log_once(const std::string& text) {
  if (text == last_log_) return;
  last_log_ = text;
  if (log_) log_(text);
}

void ExchangeConsumer::try_attach() {
  if (mapping_.mapped()) return;
  bool missing = false;
  SharedMapping candidate;
  const std::string error = candidate.open_existing(name_, &missing);
  if (!error.empty()) {
    log_once(missing ? "waiting for a producer to create frame exchange " + name_ : error);
    return;
  }
  const std::string problem = view_.attach(candidate.base(), candidate.size());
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
  log_once("frame exchange " + name_ + " " + why + "; waiting for a new one");
}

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
    if (!mapping_.intact()) {
      detach("was shrunk or lost pages after attaching");
      continue;
    }
    if (const char* field = view_.changed()) {
      // Never used as it now reads: attaching anew checks it whole again.
      detach(std::string("changed its ") + field + " after attaching");
      continue;
    }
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
      last_ = lossless ? mark_sequence(h.released.load(std::memory_order_acquire), generation) : 0;
    }
    if (h.write_sequence.load(std::memory_order_acquire) < last_) {
      // Within a session the newest frame only grows; numbers that went back belong to a
      // producer that did not start a session of its own. Follow its frames at once rather
      // than wait for them to pass the old numbers.
      log_once("frame exchange " + name_ + ": frame numbers went back; following the newest");
      last_ = 0;
    }
    const uint32_t signal = h.frame_signal.load(std::memory_order_acquire);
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
      futex_wait(h.frame_signal, signal, 100);
      continue;
    }
    if (!view_.copy_frame(uint32_t(i), sequence, generation, out, guard, published)) continue;
    last_ = sequence;
    idle_since_ms_ = now_ms();
    return sequence;
  }
}

void ExchangeConsumer::release() {
  if (!mapping_.mapped() || generation_ == 0 || last_ == 0 || !mapping_.intact()) return;
  ExchangeHeader& h = view_.header();
  h.released.store(make_mark(generation_, last_), std::memory_order_release);
  h.release_signal.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(h.release_signal);
}

}  // namespace protocol
