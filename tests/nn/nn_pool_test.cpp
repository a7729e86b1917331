// The nn detector's thread pool: every item of every step runs exactly once and the step returns
// only after all of them, also when its workers were asleep, when an item stalls its thread (a
// preempted worker) and for steps of one item or many more items than threads; idle, it costs no
// CPU.
#include "nn_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(NnPoolTest, EveryItemRunsOnceAndTheStepWaitsForAll) {
  for (int threads : {1, 2, 3, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    board::nn::Pool pool(threads);
    ASSERT_EQ(pool.threads(), size_t(threads));
    std::mt19937 random(threads);
    std::vector<std::atomic<int>> runs(64);
    for (int step = 0; step < 3000; ++step) {
      const size_t count = 1 + random() % 40;
      for (size_t i = 0; i < count; ++i) runs[i].store(0);
      const bool stall = step % 97 == 0;
      auto item = [&](size_t i) {
        // A worker descheduled in the middle of its item: the others must not take it twice.
        if (stall && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        runs[i].fetch_add(1);
      };
      pool.run(count, item);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "step " << step;
      if (step % 10 == 0) pool.sleep();  // a pass ends: the next step wakes sleeping workers
      if (step % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The workers are threads of their own, which OpenMP or pthreadpool threads would not be named.
TEST(NnPoolTest, StartsItsWorkersOnceWithTheirSettings) {
  std::atomic<int> started{0};
  board::nn::Pool pool(4, [&] { started.fetch_add(1); });
  std::atomic<int> seen{0};
  auto item = [&](size_t) { seen.fetch_add(1); };
  pool.run(100, item);
  EXPECT_EQ(seen.load(), 100);
  EXPECT_EQ(started.load(), 3) << "the calling thread is the fourth";
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// After a pass the workers sleep at once; without the end of a pass being said, they sleep once
// their waits have yielded a while. Either way a pool with nothing to do costs no CPU, also just
// after steps whose items ended unevenly (the workers were mid-wait).
TEST(NnPoolTest, AnIdlePoolCostsNoCpu) {
  for (const bool pass_ends : {true, false}) {
    SCOPED_TRACE(pass_ends ? "after sleep()" : "without sleep()");
    board::nn::Pool pool(3);
    for (int step = 0; step < 200; ++step) {
      auto item = [&](size_t i) {
        if (i == size_t(step % 7)) std::this_thread::sleep_for(std::chrono::microseconds(300));
      };
      pool.run(7, item);
    }
    if (pass_ends) pool.sleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waits yield up to 200 us
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpu_seconds() - before, 0.025) << "seconds of CPU in half a second idle";
  }
}

cpu_set_t affinity() {
  cpu_set_t cores;
  EXPECT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  return cores;
}

// Woken at the start of a pass, a worker may be put on the core of the caller, which is busy
// with its own item: the workers keep to the caller's other cores, or to its one core.
TEST(NnPoolTest, APassKeepsItsWorkersOffTheCallersCore) {
  const cpu_set_t all = affinity();
  board::nn::Pool pool(3);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex lock;
  std::vector<cpu_set_t> masks;
  auto item = [&](size_t) {
    if (std::this_thread::get_id() != caller) {
      const cpu_set_t mine = affinity();
      std::lock_guard<std::mutex> hold(lock);
      masks.push_back(mine);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // every thread takes items
  };
  const auto pass = [&] {
    masks.clear();
    pool.run(30, item);
    pool.sleep();
    EXPECT_FALSE(masks.empty());
    return masks;
  };
  if (CPU_COUNT(&all) > 1)
    for (const cpu_set_t& m : pass()) {
      cpu_set_t left_out;
      CPU_XOR(&left_out, &all, &m);
      EXPECT_EQ(CPU_COUNT(&m), CPU_COUNT(&all) - 1);
      EXPECT_EQ(CPU_COUNT(&left_out), 1) << "of the caller's cores, the one it was on";
    }
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (const cpu_set_t& m : pass()) EXPECT_TRUE(CPU_EQUAL(&m, &one));
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
