// Test consumer: reads frames through shm_init/shm_read/shm_pop and reports each one.
//   exchange_probe FRAMES [DELAY_MS] [CAPTURES]
// Prints "frame SEQUENCE PATTERN" per frame (PATTERN -1: torn or not a pattern frame), then
// "done". CAPTURES > 0: one capture before the first frame, then CAPTURES more from a second
// thread while frames flow, as the control server would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "current_frame.h"
#include "frame_format.h"
#include "platform.h"
#include "test_pattern.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exchange_probe FRAMES [DELAY_MS] [CAPTURES]\n");
    return 2;
  }
  const long frames = std::atol(argv[1]);
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  const int captures = argc > 3 ? std::atoi(argv[3]) : 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (captures > 0) dump_write();
  shm_init();
  std::vector<char> buffer(protocol::kFrameBytes);
  std::atomic<bool> first{false};
  std::thread capturer([&] {
    if (captures <= 0) return;
    while (!first.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < captures; ++i) {
      dump_write();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (long i = 0; i < frames; ++i) {
    shm_read(buffer.data());
    shm_pop();
    first.store(true);
    const int64_t pattern = framesource::check_pattern(reinterpret_cast<uint8_t*>(buffer.data()));
    std::printf("frame %llu %lld\n", static_cast<unsigned long long>(board::last_read_sequence()),
                static_cast<long long>(pattern));
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  capturer.join();
  std::printf("done\n");
  return 0;
}
