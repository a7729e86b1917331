#include "box_watch.h"

#include <stdexcept>

#include "process.h"

namespace testsupport {

BoxWatch::BoxWatch(const std::string& channel) {
  std::string error;
  if (!protocol::BoxWriter::open(channel, &error))
    throw std::runtime_error("cannot create box channel: " + error);
  reader_ = protocol::BoxReader::open(channel, &error);
  if (!reader_) throw std::runtime_error("cannot read box channel: " + error);
}

const std::vector<protocol::BoxList>& BoxWatch::poll() {
  protocol::BoxList list;
  for (;;) {
    const auto result = reader_->next(&list);
    if (result == protocol::BoxReader::Result::kNone) break;
    if (result == protocol::BoxReader::Result::kList) lists_.push_back(list);
  }
  return lists_;
}

bool BoxWatch::wait_for(std::size_t lists, std::chrono::milliseconds timeout) {
  return wait_until([&] { return poll().size() >= lists; }, timeout);
}

}  // namespace testsupport
