/*
 * Gathers lists from a channel follower into one growing vector, which both methods extend and
 * neither clears, so counts run from construction.
 */
#include "box_watch.h"

#include <stdexcept>

namespace testsupport {

BoxWatch::BoxWatch(const std::string& channel)
    : follower_(channel, {}, {}, protocol::BoxFollower::Boxes::kAsPublished) {
  const std::string error = follower_.create_and_open();
  if (!error.empty()) throw std::runtime_error("cannot follow box channel: " + error);
}

const std::vector<protocol::BoxList>& BoxWatch::poll() {
  protocol::BoxList list;
  while (follower_.wait(&list, std::chrono::milliseconds(0)) ==
         protocol::BoxFollower::Result::kList)
    lists_.push_back(list);
  return lists_;
}

bool BoxWatch::wait_for(std::size_t lists, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  protocol::BoxList list;
  while (lists_.size() < lists) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms wait instead of ending the loop early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (follower_.wait(&list, left) == protocol::BoxFollower::Result::kList) lists_.push_back(list);
  }
  // The last poll also takes in lists already waiting, even after a timeout.
  return poll().size() >= lists;
}

}  // namespace testsupport
