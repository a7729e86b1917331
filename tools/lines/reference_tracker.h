// The reference tracker: a standard multi-object tracker over the same box lists that tripline's
// counter sees, to estimate how many objects truly crossed a line. Each frame's boxes are
// assigned to the tracks' predicted boxes by the Hungarian method on their overlap (IoU), each
// track predicts at constant velocity (an alpha-beta filter on the centre), a track is confirmed
// after a few hits and ended after a few frames without one. Frames are told apart by their
// sequence numbers, so the frames without any box (which publish no list) count as misses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lines {

// A frame's boxes beyond this many are left out: a detector gives a few dozen at most, and the
// assignment's cost grows with the square of the count, so a list from a hostile writer must
// not stall the audit.
constexpr std::size_t kMaxTrackedBoxes = 128;

struct TrackerSettings {
  double min_overlap = 0.1;  // IoU below which a box is no continuation of a track
  int confirm_hits = 3;      // hits that make a track count
  int max_misses = 10;       // frames without a hit that end a confirmed track
  int tentative_misses = 2;  // ... and an unconfirmed one
  double alpha = 0.6;        // the filter's gain on the centre
  double beta = 0.2;         // ... and on the velocity
};

// A confirmed track's centre in one frame where it was seen (the filtered estimate). A track
// confirmed late is told its earlier frames too, in order.
struct TrackPoint {
  uint64_t track = 0;
  uint64_t sequence = 0;
  double x = 0, y = 0;
};

struct TrackerOutput {
  std::vector<TrackPoint> points;
  std::vector<uint64_t> ended;  // confirmed tracks that ended: no more points for them
};

class ReferenceTracker {
 public:
  explicit ReferenceTracker(TrackerSettings settings = {}) : s_(settings) {}

  // One frame's list: x1, y1, x2, y2 per box. A sequence number that does not go up (a new
  // channel) ends every track first.
  void add(uint64_t sequence, const std::vector<int32_t>& values, TrackerOutput* out);
  // Ends every track (the record is over).
  void finish(TrackerOutput* out);
  std::size_t live_tracks() const { return tracks_.size(); }
  uint64_t boxes_left_out() const { return left_out_; }

 private:
  struct Box {
    double x1, y1, x2, y2;
  };
  struct Track {
    uint64_t id = 0;
    double cx = 0, cy = 0, w = 0, h = 0, vx = 0, vy = 0;
    uint64_t last_seen = 0;
    int hits = 0;
    bool confirmed = false;
    std::vector<TrackPoint> early;  // points before confirmation
  };
  Box predicted(const Track& t, uint64_t sequence) const;
  void update(Track& t, const Box& b, uint64_t sequence, TrackerOutput* out);
  void end_old(uint64_t sequence, TrackerOutput* out);

  TrackerSettings s_;
  std::vector<Track> tracks_;
  uint64_t next_id_ = 1;
  uint64_t left_out_ = 0;
  uint64_t last_sequence_ = 0;
  bool started_ = false;
};

}  // namespace lines
