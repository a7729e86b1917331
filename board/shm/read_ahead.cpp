// The read-ahead of the frame exchange (read_ahead.h): one thread, which alone uses the consumer
// from the shm_pop that asks for the next frame until shm_read has taken it.
#include "read_ahead.h"

#include <cstring>

#include "frame_format.h"
#include "read_ahead_state.h"

namespace board {

ReadAhead::ReadAhead(protocol::ExchangeConsumer& consumer)
    : consumer_(consumer), staging_(protocol::kFrameBytes) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock so that a thread about to wait cannot miss it; the join then keeps the
    // members alive until run() has ended.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::set(tripline_frame_ahead_fn fn, void* context) {
  std::unique_lock<std::mutex> hold(lock_);
  fn_ = fn;
  context_ = context;
  if (fn && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  // Waits out a call already under way, so the caller may free the old context afterwards. Calling
  // this from inside fn would wait forever.
  changed_.wait(hold, [&] { return !in_call_; });
}

void ReadAhead::start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!fn_ || state_ != State::kIdle || !consumer_.lossless()) return;
  state_ = State::kWanted;
  changed_.notify_all();
}

bool ReadAhead::deliver(uint8_t* out, std::mutex* guard, std::atomic<uint64_t>* published,
                        uint64_t* ticket) {
  std::unique_lock<std::mutex> hold(lock_);
  // Idle means the thread is not using the consumer, so the caller may read from it directly. In
  // any other state it must wait, even if fn has been cleared since.
  if (state_ == State::kIdle) return false;
  changed_.wait(hold, [&] { return state_ == State::kStaged || stop_; });
  if (state_ != State::kStaged) return false;
  {
    // Lock order is lock_ first, then guard.
    std::lock_guard<std::mutex> copying(*guard);
    std::memcpy(out, staging_.data(), protocol::kFrameBytes);
    published->store(sequence_, std::memory_order_release);
  }
  *ticket = ticket_;
  state_ = State::kIdle;
  return true;
}

void ReadAhead::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return state_ == State::kWanted || stop_; });
    if (stop_) return;
    state_ = State::kReading;
    // The read can block for long, and stopping() takes lock_ itself, so the lock must be free
    // here.
    hold.unlock();
    const uint64_t sequence =
        consumer_.read(staging_.data(), nullptr, nullptr, [this] { return stopping(); });
    hold.lock();
    if (sequence == 0) return;  // stopped
    sequence_ = sequence;
    // Counting up before use makes the first ticket 1, leaving 0 for "not read ahead".
    const uint64_t ticket = ticket_ = ++tickets_;
    state_ = State::kStaged;
    const tripline_frame_ahead_fn fn = fn_;
    void* const context = context_;
    // Set in the same locked stretch that copies fn_, so set() either sees the call or replaces
    // fn_ before it is copied.
    in_call_ = fn != nullptr;
    changed_.notify_all();
    if (!fn) continue;
    // shm_read may copy the frame out meanwhile; nothing writes it before the next shm_pop.
    hold.unlock();
    fn(context, staging_.data(), ticket);
    hold.lock();
    in_call_ = false;
    changed_.notify_all();
  }
}

bool ReadAhead::stopping() {
  std::lock_guard<std::mutex> hold(lock_);
  return stop_;
}

}  // namespace board
