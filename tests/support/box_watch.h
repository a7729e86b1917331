// Collects the box lists that tripline publishes, every value as published (it checks the
// writer; it shows nothing). The channel is created before tripline starts, so even its first
// list is seen; tripline's writer takes it over, keeping its positions, and this reader follows.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "box_channel_follower.h"

namespace testsupport {

class BoxWatch {
 public:
  // Throws std::runtime_error when the channel cannot be created or read.
  explicit BoxWatch(const std::string& channel);
  // Everything published so far.
  const std::vector<protocol::BoxList>& poll();
  // Sleeps until that many lists have come in all (woken by each), or until timeout.
  bool wait_for(std::size_t lists, std::chrono::milliseconds timeout);

 private:
  protocol::BoxFollower follower_;
  std::vector<protocol::BoxList> lists_;
};

}  // namespace testsupport
