// The read-ahead inside libshm_mirel (read_ahead.h has what the detector sees of it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "exchange_consumer.h"
#include "read_ahead.h"

namespace board {

class ReadAhead {
 public:
  explicit ReadAhead(protocol::ExchangeConsumer& consumer);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void set(tripline_frame_ahead_fn fn, void* context);
  // After shm_pop: the next frame is read ahead when a detector wants it and the exchange is
  // lossless.
  void start();
  // In shm_read: the frame read ahead, waited for, copied into out under guard with *published
  // set to its sequence, and its ticket; false when none was asked for.
  bool deliver(uint8_t* out, std::mutex* guard, std::atomic<uint64_t>* published, uint64_t* ticket);

 private:
  enum class State { kIdle, kWanted, kReading, kStaged };
  void run();
  bool stopping();

  protocol::ExchangeConsumer& consumer_;
  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = State::kIdle;
  bool stop_ = false, in_call_ = false;
  tripline_frame_ahead_fn fn_ = nullptr;
  void* context_ = nullptr;
  std::vector<uint8_t> staging_;
  uint64_t sequence_ = 0, ticket_ = 0, tickets_ = 0;
  std::thread thread_;
};

}  // namespace board
