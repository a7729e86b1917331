// Whether a box list comes from a tripline started anew since the list before: its channel was
// opened anew (set up again), or a new writer took the same channel over (systemd restarts
// tripline within moments, and its writer takes the channel over as it is). tripline's counter
// then started anew too, which a replay of the lists must follow. For the readers that replay
// lists: tripline-record, tripline-audit.
#pragma once

#include <cstdint>

#include "box_channel_follower.h"

namespace protocol {

class TriplineRestart {
 public:
  // Called once for each list the follower took, right after it took it.
  bool before_this_list(const BoxFollower& follower) {
    const bool anew = seen_ && (follower.opened() != opened_ || follower.writer_pid() != writer_);
    seen_ = true;
    opened_ = follower.opened();
    writer_ = follower.writer_pid();
    return anew;
  }

 private:
  bool seen_ = false;
  uint64_t opened_ = 0;
  uint32_t writer_ = 0;
};

}  // namespace protocol
