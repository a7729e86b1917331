// The newest box list that tripline publishes, followed from before tripline starts: its writer
// takes the channel over as it is, so not even the first list is missed. Every list also goes
// into the run's box record (boxes.record, protocol/box_record.h), for tripline-advise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "box_channel_follower.h"
#include "record_file.h"

namespace demo {

class BoxFollower {
 public:
  // "" once following, else why not (the boxes then come from tripline's log).
  std::string open(const std::string& shm);
  // Keeps every list from now on in a new record at path, the lines noted first. "" or why not.
  std::string record(const std::string& path, int32_t left, int32_t right);
  bool following() const { return follower_ && follower_->following(); }
  // Takes every list published since the last call, without waiting; keeps the newest.
  void poll();

  std::vector<int> boxes;  // flat x1, y1, x2, y2, those in the picture (box_channel.h)
  uint64_t frame = 0;      // its frame; 0: unknown

 private:
  std::unique_ptr<protocol::BoxFollower> follower_;
  std::unique_ptr<recordfile::RecordWriter> record_;
  std::string record_error_;  // the last failure to write it, said once
};

}  // namespace demo
