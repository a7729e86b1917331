// The producer side of the frame exchange, used by tripline-source and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "exchange_layout.h"
#include "limited_log.h"
#include "shared_memory.h"

namespace protocol {

class ExchangeProducer {
 public:
  using Log = std::function<void(const std::string& line)>;
  // Takes over the object of that name if it is ours and holds a valid exchange (a restart: a
  // new session, sequence numbers from 1), else replaces it with a new one (created 0600, or
  // 0660 with the group). Throws std::runtime_error with the reason when another producer is
  // live on the exchange (it holds the object's lock) or the object belongs to someone else.
  // The object stays after the producer ends, so a waiting consumer keeps its mapping. Its
  // lines (an object made anew, a release mark it does not trust) go to log.
  ExchangeProducer(const std::string& name, bool lossless, const ShmGroup& group = {},
                   Log log = {});

  // Publish one frame of kFrameBytes. Live: never waits, overwriting the oldest frame when the
  // consumer lags. Lossless: waits until the consumer has released a slot; returns false
  // without writing if stop() turns true meanwhile (polled every 100 ms). An object shrunk
  // under the producer is made anew (one line) and the frame written into the new one; throws
  // std::runtime_error if the name then holds another producer's or user's object. Its lines
  // are limited as the consumer's are (limited_log.h).
  bool write(const uint8_t* frame, const std::function<bool()>& stop = {});

  // Frames written, over every object this producer made.
  uint64_t written() const { return written_; }
  uint64_t drops() const { return drops_; }
  uint32_t generation() const { return generation_; }

 private:
  // Maps (takes over or makes) the object and starts a session in it; "" or why not. *refused:
  // the name holds what the producer must leave alone (another producer's or user's object).
  std::string start(bool* refused);
  int pick_slot(uint32_t claimed, uint64_t released) const;
  SlotHeader& slot(uint32_t i) const;
  uint8_t* pixels(uint32_t i) const;
  // Puts back every word the producer owns (exchange_layout.h) if anyone wrote over it.
  void restore_header() const;
  // The consumer's release mark, if it is sound; else the last sound one (and one line when an
  // episode of unsound marks begins).
  uint64_t released();

  std::string name_;
  bool lossless_;
  ShmGroup group_;
  LimitedLog log_;
  SharedMapping mapping_;
  uint32_t generation_ = 0;
  uint64_t sequence_ = 0;  // the newest frame of this session
  uint64_t released_ = 0;  // the last sound release mark's frame
  bool doubting_ = false;  // within an episode of unsound release marks
  uint64_t written_ = 0, drops_ = 0;
  std::array<uint64_t, kSlotCount> locks_{}, sequences_{};
};

}  // namespace protocol
