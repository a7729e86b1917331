// shm_init / shm_read / shm_pop over the shared-memory frame exchange (exchange_layout.h).
// shm_init attaches if a producer has created the exchange, else shm_read waits for one. When
// the nn detector asks for it, the next frame of a lossless exchange is read ahead from each
// shm_pop on (read_ahead.h).
#include <atomic>
#include <cstring>
#include <mutex>

#include "current_frame.h"
#include "exchange_consumer.h"
#include "exchange_layout.h"
#include "frame_format.h"
#include "latest_frame.h"
#include "platform.h"
#include "read_ahead_state.h"
#include "settings.h"

namespace {

protocol::ExchangeConsumer& consumer() {
  static protocol::ExchangeConsumer instance(
      board::frame_exchange(),
      [](const std::string& line) { board::board_log("%s", line.c_str()); }, board::shm_group());
  return instance;
}

board::ReadAhead& read_ahead() {
  static board::ReadAhead instance(consumer());
  return instance;
}

// Guards the caller's frame buffer while shm_read fills it and while capture copies it, so a
// capture never sees half a frame and never holds up the loop for longer than one memcpy.
std::mutex buffer_lock;
char* last_buffer = nullptr;  // guarded by buffer_lock
uint64_t last_ticket = 0;     // guarded by buffer_lock: the read-ahead's ticket of its frame
std::atomic<uint64_t> last_sequence{0};

}  // namespace

namespace board {

uint64_t last_read_sequence() { return last_sequence.load(std::memory_order_acquire); }

uint64_t copy_latest_frame(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> hold(buffer_lock);
  const uint64_t sequence = last_sequence.load(std::memory_order_relaxed);
  if (!last_buffer || sequence == 0) return 0;
  out.resize(protocol::kFrameBytes);
  std::memcpy(out.data(), last_buffer, protocol::kFrameBytes);
  return sequence;
}

}  // namespace board

void shm_init() { consumer().try_attach(); }

void shm_read(char* buffer) {
  {
    std::lock_guard<std::mutex> hold(buffer_lock);
    if (buffer != last_buffer) {  // the system always passes the same buffer; be safe anyway
      last_buffer = buffer;
      last_sequence.store(0, std::memory_order_release);
    }
    last_ticket = 0;  // until the buffer holds the new frame whole
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  uint64_t ticket = 0;
  if (!read_ahead().deliver(out, &buffer_lock, &last_sequence, &ticket))
    consumer().read(out, &buffer_lock, &last_sequence);
  std::lock_guard<std::mutex> hold(buffer_lock);
  last_ticket = ticket;
}

void shm_pop() {
  consumer().release();
  read_ahead().start();
}

extern "C" void tripline_emulation_read_ahead(tripline_frame_ahead_fn fn, void* context) {
  read_ahead().set(fn, context);
}

extern "C" uint64_t tripline_emulation_frame_ticket(const void* buffer) {
  std::lock_guard<std::mutex> hold(buffer_lock);
  return buffer == last_buffer ? last_ticket : 0;
}
