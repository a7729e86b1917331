// Placeholder until the shared-memory exchange lands: a still grey frame every 40 ms.
#include <chrono>
#include <cstring>
#include <thread>

#include "../../src/platform.h"
#include "current_frame.h"
#include "frame_format.h"

namespace {
uint64_t sequence = 0;
}

namespace board {
uint64_t last_read_sequence() { return sequence; }
}  // namespace board

void shm_init() {}
void shm_read(char* buffer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  std::memset(buffer, 128, board::kFrameBytes);
  ++sequence;
}
void shm_pop() {}
