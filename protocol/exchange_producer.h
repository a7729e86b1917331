// The producer side of the frame exchange, used by tripline-source and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "exchange_layout.h"
#include "shared_memory.h"

namespace protocol {

class ExchangeProducer {
 public:
  // Takes over the object of that name if it holds a valid exchange (a restart: a new session,
  // sequence numbers from 1), else replaces it with a new one. Throws std::runtime_error with the
  // reason, also when another producer is live on the exchange (it holds the object's lock).
  // The object stays after the producer ends, so a waiting consumer keeps its mapping.
  ExchangeProducer(const std::string& name, bool lossless);

  // Publish one frame of kFrameBytes. Live: never waits, overwriting the oldest frame when the
  // consumer lags. Lossless: waits until the consumer has released a slot; returns false
  // without writing if stop() turns true meanwhile (polled every 100 ms).
  bool write(const uint8_t* frame, const std::function<bool()>& stop = {});

  uint64_t written() const { return written_; }
  uint64_t drops() const;
  uint32_t generation() const { return generation_; }

 private:
  int pick_slot(uint32_t claimed) const;
  SlotHeader& slot(uint32_t i) const;
  uint8_t* pixels(uint32_t i) const;
  // Puts back the fixed fields, the session's generation and mode if anyone wrote over them.
  void restore_header() const;
  SharedMapping mapping_;
  uint32_t generation_ = 0;
  bool lossless_;
  uint64_t written_ = 0;
};

}  // namespace protocol
