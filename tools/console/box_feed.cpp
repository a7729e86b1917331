#include "box_feed.h"

#include <memory>

#include "box_channel.h"
#include "console_logic.h"

namespace console {

namespace {
using Clock = std::chrono::steady_clock;
// The reader has no way to wait on the writer, so it looks often enough for the overlay to
// follow within a few milliseconds, and no more often.
constexpr auto kPollInterval = std::chrono::milliseconds(4);
constexpr auto kReopenInterval = std::chrono::milliseconds(500);
}  // namespace

BoxFeed::BoxFeed(std::string channel, std::function<void()> on_return)
    : channel_(std::move(channel)), on_return_(std::move(on_return)), thread_([this] { run(); }) {}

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
  std::unique_ptr<board::BoxReader> reader;
  uint64_t expected = 0;  // the list number we expect next; 0 before the first
  bool absent = true;
  uint32_t writer = 0;  // the channel's writer when the last list came
  auto last_check = Clock::now() - kReopenInterval;
  board::BoxList list;
  while (!stopping()) {
    const auto now = Clock::now();
    if (now - last_check >= kReopenInterval) {
      last_check = now;
      if (reader && reader->replaced()) {
        reader.reset();
        absent = true;
      }
      if (!reader) {
        std::string error;
        reader = board::BoxReader::open(channel_, &error);
        if (reader) expected = reader->first_list();
      }
    }
    const board::BoxReader::Result result =
        reader ? reader->next(&list) : board::BoxReader::Result::kNone;
    if (result != board::BoxReader::Result::kList) {
      std::optional<Clock::time_point> at;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        at = latest_.at;
      }
      if (!at || Clock::now() - *at > std::chrono::duration<double>(kBoxSilence)) absent = true;
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // A new writer is a tripline back too: systemd restarts it sooner than the silence shows.
    const uint32_t now_writer = reader->writer_pid();
    const bool came_back = absent || (writer != 0 && now_writer != writer);
    writer = now_writer;
    absent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (expected != 0 && list.list > expected) latest_.lost += list.list - expected;
      expected = list.list + 1;
      ++latest_.generation;
      latest_.sequence = list.sequence;
      latest_.ms = list.ms;
      latest_.values = list.values;
      latest_.at = Clock::now();
    }
    changed_.notify_all();
    if (came_back && on_return_) on_return_();
  }
}

}  // namespace console
