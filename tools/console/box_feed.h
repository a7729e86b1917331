// Follows the box channel in a thread of its own (protocol's BoxFollower) and keeps the newest
// list, for the page's overlay. Sees tripline come back: the first list after an absence, or a
// channel set up anew.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared_memory.h"

namespace console {

struct BoxSnapshot {
  uint64_t generation = 0;      // one more for every list taken in; 0: none yet
  uint64_t sequence = 0;        // the frame's number
  uint64_t list = 0;            // the list's number in the channel
  uint64_t lost = 0;            // lists this reader missed since it started
  uint64_t dropped = 0;         // boxes outside the picture dropped since it started
  int64_t ms = 0;               // the board's clock when the list was published
  std::vector<int32_t> values;  // x1, y1, x2, y2 per box
  std::optional<std::chrono::steady_clock::time_point> at;  // when the list was taken in
};

class BoxFeed {
 public:
  // on_return is called from the feed's thread when lists flow again after an absence, on_list
  // after every list taken in. The channel is read if it is our user's or group's
  // (box_channel.h); its boxes outside the picture are dropped and counted.
  BoxFeed(std::string channel, std::function<void()> on_return, std::function<void()> on_list = {},
          const protocol::ShmGroup& group = {});
  ~BoxFeed();
  BoxFeed(const BoxFeed&) = delete;
  BoxFeed& operator=(const BoxFeed&) = delete;

  BoxSnapshot snapshot() const;
  // Waits until a list newer than generation arrives, or until timeout: the newest state.
  BoxSnapshot wait_newer(uint64_t generation, std::chrono::milliseconds timeout) const;

 private:
  void run();
  bool stopping() const;

  const std::string channel_;
  const std::function<void()> on_return_;
  const std::function<void()> on_list_;
  const protocol::ShmGroup group_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  BoxSnapshot latest_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace console
