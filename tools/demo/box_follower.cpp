/*
 * Keeps the newest published boxes for drawing and passes each list on to the record. open comes
 * first, since poll does nothing without a follower; lists polled before record are not recorded.
 */
#include "box_follower.h"

#include "say.h"

namespace demo {

std::string BoxFollower::open(const std::string& shm) {
  // As published, for the record (replayed as tripline counted); the boxes drawn pass the rule.
  follower_ = std::make_unique<protocol::BoxFollower>(shm, protocol::BoxFollower::Say{},
                                                      protocol::ShmGroup{},
                                                      protocol::BoxFollower::Boxes::kAsPublished);
  const std::string error = follower_->create_and_open();
  if (!error.empty()) follower_.reset();
  return error;
}

std::string BoxFollower::record(const std::string& path, int32_t left, int32_t right) {
  std::string error;
  record_ = recordfile::RecordWriter::open(path, std::nullopt, &error);
  if (record_) error = record_->note_lines(left, right);
  return error;
}

void BoxFollower::poll() {
  if (!follower_) return;
  protocol::BoxList list;
  // A wait of zero drains what is pending and ends at the first result that is not a list, leaving
  // the newest in boxes and frame.
  while (follower_->wait(&list, std::chrono::milliseconds(0)) ==
         protocol::BoxFollower::Result::kList) {
    // Filtered in a copy, because the record below takes the list unfiltered.
    std::vector<int32_t> shown = list.values;
    protocol::drop_boxes_outside_picture(&shown);
    boxes.assign(shown.begin(), shown.end());
    frame = list.sequence;
    if (!record_) continue;
    const std::string error = record_->add(list, follower_->lost_before(), false);
    if (!error.empty() && error != record_error_) say("the box record: " + error);
    // Success stores "" here, so a failure that returns later is said again.
    record_error_ = error;
  }
}

}  // namespace demo
