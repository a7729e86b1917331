// A fake board for tests: the eight platform operations, recording every call and its arguments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake {

// What snpe_run was handed.
struct MatSeen {
  int rows;
  int cols;
  int type;
  std::size_t step;
  const void* data;
  bool owns_data;  // a reference count is attached
};

extern std::vector<std::string> calls;  // operation names in call order
extern std::vector<const char*> read_buffers;
extern std::vector<MatSeen> mats;
extern std::deque<std::vector<std::vector<float>>> detections;  // next snpe_run results
extern std::vector<std::vector<int>> published;
extern int64_t clock_ms;  // what getms returns
extern std::atomic<int> dump_writes;

void reset();
// The system's state as at start-up, for each test's SetUp: the fake board's records (reset()),
// the counter's history and count, and the report counters.
void reset_system_state();

}  // namespace fake
