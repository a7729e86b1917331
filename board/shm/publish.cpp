// ret_write: every box list goes into the box channel (box_channel.h) named by
// TRIPLINE_BOXES_SHM (shm_names.h: default /tripline-boxes; "off" publishes nothing). The frame
// loop never waits for a reader; readers that fall behind see the loss as a gap in list numbers.
// A channel that is someone else's (another user's object under the name) is tried again every
// two seconds, one that could not be made (a full /dev/shm) with the next list, and one shrunk
// under the writer is made anew; each with one line (limited_log.h), while the lists in between
// are not published.
#include <string>

#include "box_channel.h"
#include "current_frame.h"
#include "limited_log.h"
#include "platform.h"
#include "settings.h"
#include "shm_names.h"

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "box values travel as 32-bit integers");

constexpr int64_t kRetryMs = 2000;

struct Publication {
  Publication()
      : name(board::env_or(protocol::kBoxChannelVariable, protocol::kDefaultBoxChannel)),
        log([](const std::string& line) { board::board_log("%s", line.c_str()); },
            "box channel " + protocol::box_channel_name(name)) {}

  // The writer, opened when it is missing and the time for a try has come.
  protocol::BoxWriter* writer() {
    if (writer_ && writer_->lost()) {
      log.say("box channel " + protocol::box_channel_name(name) +
              " was shrunk or lost pages under the writer; making it anew");
      writer_.reset();
      next_try_ms = 0;
    }
    if (writer_ || getms() < next_try_ms) return writer_.get();
    std::string error;
    protocol::SharedMapping::Refusal why = protocol::SharedMapping::Refusal::kNone;
    writer_ = protocol::BoxWriter::open(name, &error, board::shm_group(), &why);
    const bool refused = why == protocol::SharedMapping::Refusal::kForeign ||
                         why == protocol::SharedMapping::Refusal::kEmpty;
    if (writer_) {
      log.say("publishing box lists on shared memory " + protocol::box_channel_name(name));
    } else {
      log.say(error + "; box lists are not published");
      // Someone else's object stays a while; one that failed to be made (shrunk as it was
      // made, say) is tried again with the next list.
      next_try_ms = refused ? getms() + kRetryMs : 0;
    }
    return writer_.get();
  }

  const std::string name;
  protocol::LimitedLog log;
  std::unique_ptr<protocol::BoxWriter> writer_;
  int64_t next_try_ms = 0;
  bool told_too_large = false;
};

}  // namespace

void ret_write(std::vector<int> boxes) {
  // Opened on first use: only the main thread calls ret_write.
  static Publication publication;
  static const bool off = [] {
    if (publication.name != protocol::kBoxChannelOff) return false;
    board::board_log("box publication is off (TRIPLINE_BOXES_SHM=off)");
    return true;
  }();
  if (off) return;
  // Twice at most: a list written into a channel shrunk under it reached no one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    protocol::BoxWriter* writer = publication.writer();
    if (!writer) return;
    const bool published =
        writer->publish(board::last_read_sequence(), getms(), boxes.data(), boxes.size());
    if (!published && !publication.told_too_large) {
      board::board_log("a list of %zu values does not fit the box channel; such lists are dropped",
                       boxes.size());
      publication.told_too_large = true;
    }
    if (!writer->lost()) return;
  }
}
