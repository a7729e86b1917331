/*
 * Runs submitted jobs one at a time on a single thread, sharing the queue and the stop flag under
 * one mutex but calling the jobs outside it.
 */
#include "work_lane.h"

namespace console {

// The thread uses the other members at once, so thread_ must stay declared last.
WorkLane::WorkLane(std::size_t queue_max) : queue_max_(queue_max), thread_([this] { run(); }) {}

WorkLane::~WorkLane() {
  stop();
  thread_.join();
}

bool WorkLane::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || queue_.size() >= queue_max_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkLane::stop() {
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    left.swap(queue_);
  }
  wake_.notify_one();
  for (Job& job : left) job(true);
}

void WorkLane::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Woken with nothing queued means stop_ is set.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(false);
  }
}

}  // namespace console
