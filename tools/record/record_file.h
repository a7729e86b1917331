// A box record on disk (protocol/box_record.h): read whole, or written list by list, as a ring
// over the last hours when limits are given. What the writer adds is one write() per entry, so a
// writer killed at any moment leaves a record whose whole entries all read; one that is opened
// again continues after its last whole entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box_record.h"
#include "descriptor.h"

namespace recordfile {

struct Loaded {
  bool opened = false;  // false: no record at all, error says why
  std::string error;    // with opened: why reading stopped early, "" when it read whole
  protocol::BoxRecord record;
};
Loaded load(const std::string& path);

// Milliseconds since the epoch.
using WallClock = std::function<int64_t()>;
int64_t wall_now();

struct RingLimits {
  int64_t keep_ms = 3600 * 1000;       // at least this much is kept, when there is as much
  uint64_t max_bytes = 64ull << 20;    // and never more than this many bytes
  int64_t segment_ms = 5 * 60 * 1000;  // how much a segment holds: the ring drops whole ones
};

class RecordWriter {
 public:
  // Creates the file (never through a symbolic link, never over a file made meanwhile) or
  // continues an existing record after its last whole entry. Without limits the record grows
  // with every list. nullptr with one line in *error when the file cannot be had or is not a
  // box record.
  static std::unique_ptr<RecordWriter> open(const std::string& path,
                                            std::optional<RingLimits> limits, std::string* error,
                                            WallClock clock = wall_now);

  // Adds a list; lost_before: lists missed just before it; new_channel: the channel was set up
  // anew. "" or why it could not be written (the file is then as it was before).
  std::string add(const protocol::BoxList& list, uint64_t lost_before, bool new_channel);
  // Notes the line positions in force from the next list on.
  std::string note_lines(int32_t left, int32_t right);
  uint64_t bytes() const { return size_; }

 private:
  RecordWriter(std::string path, plumbing::Fd fd, std::optional<RingLimits> limits,
               WallClock clock);
  std::string append(const std::string& bytes);
  std::string start_segment(const protocol::BoxList& list, uint64_t lost, bool new_channel,
                            int64_t now);
  // Drops the segments the limits no longer keep, by writing the rest as a new file.
  std::string drop_old(int64_t now);

  const std::string path_;
  plumbing::Fd fd_;
  const std::optional<RingLimits> limits_;
  const WallClock clock_;
  protocol::BoxRecordEncoder encoder_;
  std::vector<protocol::SegmentStart> segments_;
  uint64_t size_ = 0;
  bool need_segment_ = true;
  std::optional<std::pair<int32_t, int32_t>> lines_;
  uint64_t note_end_ = 0;  // where the last line note written ends
};

}  // namespace recordfile
