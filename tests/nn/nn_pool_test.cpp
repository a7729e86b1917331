// The nn detector's thread pool: every item of every step runs exactly once and the step returns
// only after all of them, also when its workers were asleep, when an item stalls its thread (a
// preempted worker) and for steps of one item or many more items than threads.
#include "nn_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

}  // namespace
