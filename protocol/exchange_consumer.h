// The consumer side of the frame exchange, behind the emulation's shm_init/shm_read/shm_pop.
//
// The producer creates the exchange; the consumer never does. It attaches whenever the object
// appears and holds a valid header, so either side may start first, and it follows a producer
// that restarts (a new session) or replaces the object. A header it cannot trust is refused with
// one log line per distinct reason, and the consumer keeps waiting for a valid one. After
// attaching it trusts nothing in the object that it did not write: the geometry it uses is the
// copy it checked (ExchangeView), and a header whose fixed fields change is a new exchange. It
// puts back the words it owns (its release mark, its claim) whenever they differ. A mapping that
// breaks (the object shrunk under a copy: mapping_guard.h) gives no frame; the consumer drops it
// with one line and attaches anew. It maps only objects of its own user or of the group. Its
// lines go to the log its owner gives it (the emulation's stderr log), none when it gives none;
// at most 20 in any ten seconds (limited_log.h), so a hostile peer cannot fill the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "exchange_layout.h"
#include "limited_log.h"
#include "shared_memory.h"

namespace protocol {

class ExchangeConsumer {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit ExchangeConsumer(const std::string& name, Log log = {}, const ShmGroup& group = {});

  // Try to attach once without waiting; read() keeps trying.
  void try_attach();
  // Wait for a frame newer than the last one read and copy kFrameBytes into out. Live exchange:
  // the newest frame; lossless: the next one. Returns its sequence number, or 0 if stop() turned
  // true first (polled every 100 ms). If guard is given it is held during the copy and its check,
  // and *published is set under it to what out now holds (0 for nothing whole), so another thread
  // that copies out under guard always knows which frame it got.
  uint64_t read(uint8_t* out, std::mutex* guard = nullptr,
                std::atomic<uint64_t>* published = nullptr, const std::function<bool()>& stop = {});
  // Release the frame last read, so a lossless producer may reuse its slot.
  void release();

  bool attached() const { return mapping_.mapped(); }
  // The attached exchange's producer waits for each release (lossless); false when none is.
  bool lossless() const {
    return mapping_.mapped() && mapping_.intact() &&
           view_.header().lossless.load(std::memory_order_relaxed) != 0;
  }

 private:
  void detach(const std::string& why);
  void log_once(const std::string& text);
  // Puts back the release mark and the claim if anyone wrote over them; wakes the producer.
  void restore_own_words();
  // Where a session starts: lossless, after the last frame released in it.
  uint64_t session_start(uint32_t generation, bool lossless) const;

  std::string name_;
  LimitedLog log_;
  ShmGroup group_;
  SharedMapping mapping_;
  ExchangeView view_;
  uint32_t generation_ = 0;
  uint64_t last_ = 0;
  // The last marks this consumer stored, of the latest two sessions (0: none).
  uint64_t mark_ = 0, earlier_mark_ = 0;
  int64_t idle_since_ms_ = 0;
  int64_t backwards_since_ms_ = -1;  // since when frame numbers have been lower than last_
  int64_t detached_at_ms_ = -1;      // when a mapping was last dropped
};

}  // namespace protocol
