#include "box_follower.h"

namespace demo {

std::string BoxFollower::open(const std::string& shm) {
  follower_ = std::make_unique<protocol::BoxFollower>(shm);
  const std::string error = follower_->create_and_open();
  if (!error.empty()) follower_.reset();
  return error;
}

void BoxFollower::poll() {
  if (!follower_) return;
  protocol::BoxList list;
  while (follower_->wait(&list, std::chrono::milliseconds(0)) ==
         protocol::BoxFollower::Result::kList) {
    boxes.assign(list.values.begin(), list.values.end());
    frame = list.sequence;
  }
}

}  // namespace demo
