// shm_init / shm_read / shm_pop over the shared-memory frame exchange (exchange_layout.h).
// shm_init attaches if a producer has created the exchange, else shm_read waits for one.
#include <atomic>
#include <cstring>
#include <mutex>

#include "current_frame.h"
#include "exchange_consumer.h"
#include "exchange_layout.h"
#include "frame_format.h"
#include "latest_frame.h"
#include "platform.h"
#include "settings.h"

namespace {

protocol::ExchangeConsumer& consumer() {
  static protocol::ExchangeConsumer instance(
      board::frame_exchange(),
      [](const std::string& line) { board::board_log("%s", line.c_str()); }, board::shm_group());
  return instance;
}

// Guards the caller's frame buffer while shm_read fills it and while capture copies it, so a
// capture never sees half a frame and never holds up the loop for longer than one memcpy.
std::mutex buffer_lock;
char* last_buffer = nullptr;  // guarded by buffer_lock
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
  }
  consumer().read(reinterpret_cast<uint8_t*>(buffer), &buffer_lock, &last_sequence);
}

void shm_pop() { consumer().release(); }
