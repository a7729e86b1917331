// The nn detector's one thread pool: every step of a pass runs on it (oneDNN's and XNNPACK's
// convolutions cut into tiles of output rows, our own loops), the calling thread being one of its
// threads; neither library gets a pool of its own.
//
// Why not pthreadpool, which XNNPACK comes with: its waits spin a million pause instructions
// before they sleep. On cores that the detector shares (with the frame source, say) a thread then
// spins away the time slice that the thread it waits for needs: passes took up to 600 ms. Here a
// wait spins for a few microseconds, then yields, then sleeps on a futex, and the items of a step
// go to whichever thread asks first, so that a thread that was preempted costs its own item at
// most. After a pass (sleep()) the workers do not spin at all: an idle detector costs no CPU.
//
// A pass starts by waking the workers, and Linux may put a woken worker on the core of the thread
// that woke it, busy with the caller's first item, while another core stays idle: in a virtual
// machine we measured passes at 25 frames a second taking as long as on one thread. So at the
// start of a pass the workers may run on the caller's cores but the one it is on.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace board::nn {

class Pool {
 public:
  // threads: 1 or more (1: everything on the calling thread). on_start runs first on every
  // worker thread (thread settings), before the constructor returns. Throws Failure when a
  // thread cannot be started.
  explicit Pool(int threads, std::function<void()> on_start = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t threads() const { return workers_.size() + 1; }
  // task(0) ... task(count - 1), spread over the threads; returns when all are done. task must
  // not throw.
  template <typename Task>
  void run(size_t count, Task& task) {
    dispatch(
        count, [](void* t, size_t i) { (*static_cast<Task*>(t))(i); }, &task);
  }
  // The workers go to sleep at once rather than spin for the next step: the pass is over.
  // The next step starts a pass.
  void sleep() { spin_.store(false, std::memory_order_relaxed); }

 private:
  using Fn = void (*)(void*, size_t);
  void dispatch(size_t count, Fn fn, void* context);
  void keep_workers_off_this_core();
  void work(uint32_t generation);
  void worker(std::function<void()> on_start);

  // next_: the dispatch's generation (high half) and its next item (low half), so that a thread
  // late for a dispatch never takes an item of the next one.
  std::atomic<uint64_t> next_{0};
  std::atomic<uint32_t> generation_{0};  // futex word the workers wait on
  std::atomic<uint32_t> done_{0};        // futex word the caller waits on
  std::atomic<size_t> pending_{0};       // items of this dispatch not finished yet
  std::atomic<int> sleepers_{0}, started_{0};
  std::atomic<bool> caller_sleeps_{false}, spin_{false}, stop_{false};
  // A dispatch's task, in the slot of its generation's parity: a thread late for the dispatch
  // before still reads that one's count, never the next one's, until the counter moved on.
  struct Task {
    std::atomic<Fn> fn{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<size_t> count{0};
  };
  Task tasks_[2];
  std::vector<std::thread> workers_;
  std::vector<pid_t> worker_ids_;  // for their affinity, written before started_ counts them
  int workers_off_ = -1;           // the core the workers were last kept off
  cpu_set_t callers_cores_{};      // and the caller's cores then
};

}  // namespace board::nn
