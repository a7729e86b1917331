#include "box_feed.h"

#include <memory>

#include "box_channel_follower.h"
#include "console_logic.h"

namespace console {

namespace {
using Clock = std::chrono::steady_clock;
// How long the follower sleeps for a list before the thread looks whether it is to stop.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
}  // namespace

BoxFeed::BoxFeed(std::string channel, std::function<void()> on_return,
                 std::function<void()> on_list, const protocol::ShmGroup& group)
    : channel_(std::move(channel)),
      on_return_(std::move(on_return)),
      on_list_(std::move(on_list)),
      group_(group),
      thread_([this] { run(); }) {}

BoxFeed::~BoxFeed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool BoxFeed::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

BoxSnapshot BoxFeed::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

BoxSnapshot BoxFeed::wait_newer(uint64_t generation, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stop_ || latest_.generation > generation; });
  return latest_;
}

void BoxFeed::run() {
  protocol::BoxFollower follower(channel_, {}, group_);
  uint64_t opened = 0;  // the follower's openings when the last list came
  bool absent = true;
  uint32_t writer = 0;  // the channel's writer when the last list came
  protocol::BoxList list;
  while (!stopping()) {
    if (follower.wait(&list, kStopCheck) != protocol::BoxFollower::Result::kList) {
      std::optional<Clock::time_point> at;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        at = latest_.at;
      }
      if (!at || Clock::now() - *at > std::chrono::duration<double>(kBoxSilence)) absent = true;
      continue;
    }
    // A channel opened anew since the last list is tripline set up again, and so is a new writer
    // taking the same channel over: systemd restarts tripline sooner than the silence shows.
    const uint32_t now_writer = follower.writer_pid();
    const bool came_back =
        absent || follower.opened() != opened || (writer != 0 && now_writer != writer);
    writer = now_writer;
    absent = false;
    opened = follower.opened();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latest_.lost = follower.lost();
      latest_.dropped = follower.dropped_boxes();
      ++latest_.generation;
      latest_.sequence = list.sequence;
      latest_.list = list.list;
      latest_.ms = list.ms;
      latest_.values = list.values;
      latest_.at = Clock::now();
    }
    changed_.notify_all();
    if (on_list_) on_list_();
    if (came_back && on_return_) on_return_();
  }
}

}  // namespace console
