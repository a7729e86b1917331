// ret_write: every box list goes into the box channel (box_channel.h) named by
// TRIPLINE_BOXES_SHM (shm_names.h: default /tripline-boxes; "off" publishes nothing). The frame
// loop never waits for a reader; readers that fall behind see the loss as a gap in list numbers.
#include <string>

#include "box_channel.h"
#include "current_frame.h"
#include "platform.h"
#include "settings.h"
#include "shm_names.h"

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "box values travel as 32-bit integers");

struct Publication {
  std::unique_ptr<protocol::BoxWriter> writer;
  bool told_too_large = false;
};

Publication open_publication() {
  Publication publication;
  const std::string name =
      board::env_or(protocol::kBoxChannelVariable, protocol::kDefaultBoxChannel);
  if (name == protocol::kBoxChannelOff) {
    board::board_log("box publication is off (TRIPLINE_BOXES_SHM=off)");
    return publication;
  }
  std::string error;
  publication.writer = protocol::BoxWriter::open(name, &error);
  if (publication.writer)
    board::board_log("publishing box lists on shared memory %s",
                     protocol::box_channel_name(name).c_str());
  else
    board::board_log("%s; box lists are not published", error.c_str());
  return publication;
}

}  // namespace

void ret_write(std::vector<int> boxes) {
  // Opened on first use: only the main thread calls ret_write.
  static Publication publication = open_publication();
  if (!publication.writer) return;
  const bool published =
      publication.writer->publish(board::last_read_sequence(), getms(), boxes.data(), boxes.size());
  if (!published && !publication.told_too_large) {
    board::board_log("a list of %zu values does not fit the box channel; such lists are dropped",
                     boxes.size());
    publication.told_too_large = true;
  }
}
