#include "nn_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

#include "nn_plan.h"

namespace board::nn {

namespace {

// How long a wait spins, then yields the core, before it sleeps: a step's items take tens of
// microseconds to a few milliseconds, and the caller's work between two steps takes a few. A
// thread that finished its item waits for the other threads' items, which at 512x512 outlast it
// by more than 50 us in about ten steps a pass (200 us: about one); asleep, it then costs the
// next step a futex wake (tens of microseconds in a virtual machine) before it takes an item.
// Yielding costs a core that nothing else wants, and after a pass the workers sleep at once in any
// case.
constexpr auto kSpin = std::chrono::microseconds(5);
constexpr auto kYield = std::chrono::microseconds(200);

void futex_wait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins, then yields, until done() or the time is up or spin() turns false; true when done.
template <typename Done, typename Spin>
bool wait_a_little(Done done, Spin spin) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if (!spin()) return false;
    if (i % 16 != 15) {
      pause();
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > kYield) return false;
    if (waited > kSpin) sched_yield();
  }
}

constexpr uint64_t kIndexBits = 0xffffffffu;

}  // namespace

Pool::Pool(int threads, std::function<void()> on_start)
    : worker_ids_(size_t(std::max(threads - 1, 0))) {
  try {
    for (int i = 1; i < threads; ++i)
      workers_.emplace_back([this, on_start, i] {
        worker_ids_[size_t(i - 1)] = pid_t(syscall(SYS_gettid));
        worker(on_start);
      });
  } catch (const std::system_error& e) {
    stop_.store(true);
    generation_.fetch_add(1);
    futex_wake(generation_);
    for (auto& t : workers_) t.join();
    throw Failure("cannot start " + std::to_string(threads) + " threads: " + e.what());
  }
  while (started_.load(std::memory_order_acquire) < int(workers_.size())) std::this_thread::yield();
}

Pool::~Pool() {
  stop_.store(true);
  generation_.fetch_add(1);
  futex_wake(generation_);
  for (auto& t : workers_) t.join();
}

void Pool::dispatch(size_t count, Fn fn, void* context) {
  if (workers_.empty() || count == 1) {
    for (size_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  if (!spin_.load(std::memory_order_relaxed)) keep_workers_off_this_core();  // a pass starts
  const uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
  Task& task = tasks_[generation & 1];
  task.fn.store(fn, std::memory_order_relaxed);
  task.context.store(context, std::memory_order_relaxed);
  task.count.store(count, std::memory_order_relaxed);
  pending_.store(count, std::memory_order_relaxed);
  spin_.store(true, std::memory_order_relaxed);
  next_.store(uint64_t(generation) << 32, std::memory_order_release);
  generation_.store(generation, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(generation_);
  work(generation);
  const auto finished = [&] { return pending_.load(std::memory_order_acquire) == 0; };
  while (!finished()) {
    const uint32_t done = done_.load(std::memory_order_acquire);
    if (wait_a_little(finished, [] { return true; })) break;
    caller_sleeps_.store(true, std::memory_order_seq_cst);
    if (!finished()) futex_wait(done_, done);
    caller_sleeps_.store(false, std::memory_order_relaxed);
  }
}

// The workers' affinity: the caller's cores without the one it is on (all of them when it has
// one), set again only when either changed.
void Pool::keep_workers_off_this_core() {
  const int here = sched_getcpu();
  cpu_set_t cores;
  if (here < 0 || sched_getaffinity(0, sizeof cores, &cores) != 0) return;
  if (here == workers_off_ && CPU_EQUAL(&cores, &callers_cores_)) return;
  callers_cores_ = cores;
  workers_off_ = here;
  if (CPU_COUNT(&cores) > 1) CPU_CLR(here, &cores);
  for (pid_t id : worker_ids_) sched_setaffinity(id, sizeof cores, &cores);
}

// Takes items of that dispatch until none are left.
void Pool::work(uint32_t generation) {
  const Task& task = tasks_[generation & 1];
  const Fn fn = task.fn.load(std::memory_order_relaxed);
  void* const context = task.context.load(std::memory_order_relaxed);
  const size_t count = task.count.load(std::memory_order_relaxed);
  uint64_t next = next_.load(std::memory_order_acquire);
  for (;;) {
    if (uint32_t(next >> 32) != generation || (next & kIndexBits) >= count) return;
    if (!next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) continue;
    fn(context, size_t(next & kIndexBits));
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done_.fetch_add(1, std::memory_order_seq_cst);
      if (caller_sleeps_.load(std::memory_order_seq_cst)) futex_wake(done_);
    }
    next = next_.load(std::memory_order_acquire);
  }
}

void Pool::worker(std::function<void()> on_start) {
  pthread_setname_np(pthread_self(), "tripline-nn");
  if (on_start) on_start();
  started_.fetch_add(1, std::memory_order_release);
  uint32_t seen = generation_.load(std::memory_order_acquire);
  while (!stop_.load(std::memory_order_acquire)) {
    const auto moved = [&] { return generation_.load(std::memory_order_seq_cst) != seen; };
    const auto spin = [&] { return spin_.load(std::memory_order_relaxed); };
    if (!wait_a_little(moved, spin)) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (!moved()) futex_wait(generation_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    seen = generation_.load(std::memory_order_acquire);
    if (!stop_.load(std::memory_order_acquire)) work(seen);
  }
}

}  // namespace board::nn
