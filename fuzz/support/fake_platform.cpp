/*
 * Gives the platform functions inert bodies, except that the two writers record into one Calls
 * object, which accumulates until reset.
 */
#include "fake_platform.h"

#include "platform.h"

namespace fakeplatform {

Calls& calls() {
  static Calls recorded;
  return recorded;
}

void reset() { calls() = Calls{}; }

}  // namespace fakeplatform

void shm_init() {}
void shm_read(char*) {}
void shm_pop() {}
void snpe_init() {}
std::vector<std::vector<float>> snpe_run(cv::Mat) { return {}; }
// An empty last_boxes can also mean no call yet; ret_writes tells which.
void ret_write(std::vector<int> boxes) {
  ++fakeplatform::calls().ret_writes;
  fakeplatform::calls().last_boxes = std::move(boxes);
}
void dump_write() { ++fakeplatform::calls().dump_writes; }
int64_t getms() { return 0; }
