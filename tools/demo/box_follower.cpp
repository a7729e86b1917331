#include "box_follower.h"

namespace demo {

std::string BoxFollower::open(const std::string& shm) {
  std::string error;
  if (protocol::BoxWriter::open(shm, &error)) reader_ = protocol::BoxReader::open(shm, &error);
  return reader_ ? "" : error;
}

void BoxFollower::poll() {
  if (!reader_) return;
  protocol::BoxList list;
  for (auto r = reader_->next(&list); r != protocol::BoxReader::Result::kNone;
       r = reader_->next(&list))
    if (r == protocol::BoxReader::Result::kList) {
      boxes.assign(list.values.begin(), list.values.end());
      frame = list.sequence;
    }
}

}  // namespace demo
