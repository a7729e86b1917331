// One thread that runs jobs in the order they came, with a bounded queue: the console's server has
// two (commands, which wait for tripline's control port, and pictures, which decode and scale),
// so a slow control port never holds up a picture and the thread count never depends on the
// load or on the machine.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace console {

class WorkLane {
 public:
  // A job is called once: with false to do its work, or with true when the lane stops before
  // reaching it (then it only says so, at once).
  using Job = std::function<void(bool cancelled)>;
  explicit WorkLane(std::size_t queue_max);
  // Cancels the jobs still queued, finishes the running one and joins the thread.
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // false when the queue is full (or the lane stops): the job is not taken.
  bool submit(Job job);
  void stop();

 private:
  void run();

  const std::size_t queue_max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace console
