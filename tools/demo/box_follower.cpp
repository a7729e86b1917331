#include "box_follower.h"

namespace demo {

std::string BoxFollower::open(const std::string& shm) {
  std::string error;
  if (board::BoxWriter::open(shm, &error)) reader_ = board::BoxReader::open(shm, &error);
  return reader_ ? "" : error;
}

void BoxFollower::poll() {
  if (!reader_) return;
  board::BoxList list;
  for (auto r = reader_->next(&list); r != board::BoxReader::Result::kNone;
       r = reader_->next(&list))
    if (r == board::BoxReader::Result::kList) {
      boxes.assign(list.values.begin(), list.values.end());
      frame = list.sequence;
    }
}

}  // namespace demo
