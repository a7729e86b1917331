/*
 * Stands in for the platform operations with functions that append to shared records in namespace
 * fake. Tests queue detections and set the clock beforehand, run the code, then read the records.
 * The records outlive a test, so they need a reset before the next one.
 */
#include "fake_platform.h"

#include "platform.h"
#include "telemetry.h"
#include "tracker.h"

namespace fake {

std::vector<std::string> calls;
std::vector<const char*> read_buffers;
std::vector<MatSeen> mats;
std::deque<std::vector<std::vector<float>>> detections;
std::vector<std::vector<int>> published;
int64_t clock_ms = 0;
std::atomic<int> dump_writes{0};

void reset() {
  calls.clear();
  read_buffers.clear();
  mats.clear();
  detections.clear();
  published.clear();
  clock_ms = 0;
  dump_writes = 0;
}

void reset_system_state() {
  reset();
  tracker_reset_for_tests();
  dax_telemetry_fps = 0;
  dax_telemetry_current = 0;
}

}  // namespace fake

void shm_init() { fake::calls.push_back("shm_init"); }
void shm_read(char* buffer) {
  fake::calls.push_back("shm_read");
  fake::read_buffers.push_back(buffer);
}
void shm_pop() { fake::calls.push_back("shm_pop"); }
void snpe_init() { fake::calls.push_back("snpe_init"); }
std::vector<std::vector<float>> snpe_run(cv::Mat frame) {
  fake::calls.push_back("snpe_run");
  // Only the address of the pixels is kept, for comparison; the frame's memory may be gone when a
  // test looks.
  fake::mats.push_back(
      {frame.rows, frame.cols, frame.type(), frame.step[0], frame.data, frame.u != nullptr});
  // With nothing queued, a frame simply has no detections.
  if (fake::detections.empty()) return {};
  auto next = std::move(fake::detections.front());
  fake::detections.pop_front();
  return next;
}
void ret_write(std::vector<int> boxes) {
  fake::calls.push_back("ret_write");
  fake::published.push_back(std::move(boxes));
}
// Called on the control server's thread: counted only.
void dump_write() { ++fake::dump_writes; }
int64_t getms() {
  fake::calls.push_back("getms");
  return fake::clock_ms;
}
