/*
 * Follows boxes from frame to frame: it predicts where each track should be at steady speed, pairs
 * predictions with boxes by overlap through assign_min_cost, and corrects the paired tracks.
 * Within add, stale tracks end first so that they cannot claim a box, and boxes left unclaimed
 * start new tracks. A track holds its points back until it has enough hits, so one that never gets
 * there leaves no output. finish closes the confirmed tracks still open after the last frame.
 */
#include "reference_tracker.h"

#include <algorithm>

#include "assignment.h"

namespace lines {

namespace {

struct Extent {
  double x1, y1, x2, y2;
};

double overlap(const Extent& a, const Extent& b) {
  const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  // Each side is tested by itself, because boxes apart on both axes have two negative sides whose
  // product would look like an area.
  if (w <= 0 || h <= 0) return 0;
  const double both = w * h;
  // Two 10 x 10 boxes shifted by 5 share 50 of 150, an overlap of a third.
  const double either = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - both;
  return either > 0 ? both / either : 0;
}

}  // namespace

ReferenceTracker::Box ReferenceTracker::predicted(const Track& t, uint64_t sequence) const {
  // The gap is taken from the sequence numbers, so a track missed for three frames is moved on by
  // all of them.
  const double frames = double(sequence - t.last_seen);
  const double cx = t.cx + t.vx * frames, cy = t.cy + t.vy * frames;
  return {cx - t.w / 2, cy - t.h / 2, cx + t.w / 2, cy + t.h / 2};
}

// An alpha-beta filter. With a prediction of 100, a measurement of 110, alpha 0.5, beta 0.1 and a
// gap of 2 frames, the centre becomes 105 and the speed grows by 0.5. The gap is at least 1, as
// add restarts when the sequence does not rise, so the divisions hold.
void ReferenceTracker::update(Track& t, const Box& b, uint64_t sequence, TrackerOutput* out) {
  const double frames = double(sequence - t.last_seen);
  const double mx = (b.x1 + b.x2) / 2, my = (b.y1 + b.y2) / 2;
  const double px = t.cx + t.vx * frames, py = t.cy + t.vy * frames;
  t.cx = px + s_.alpha * (mx - px);
  t.cy = py + s_.alpha * (my - py);
  t.vx += s_.beta * (mx - px) / frames;
  t.vy += s_.beta * (my - py) / frames;
  t.w += s_.alpha * ((b.x2 - b.x1) - t.w);
  t.h += s_.alpha * ((b.y2 - b.y1) - t.h);
  t.last_seen = sequence;
  ++t.hits;
  const TrackPoint point{t.id, sequence, t.cx, t.cy};
  if (t.confirmed) {
    out->points.push_back(point);
    return;
  }
  t.early.push_back(point);
  // The points held back go out together, so the path starts at the first sighting; out is
  // therefore not in frame order across tracks.
  if (t.hits >= s_.confirm_hits) {
    t.confirmed = true;
    out->points.insert(out->points.end(), t.early.begin(), t.early.end());
    t.early.clear();
    t.early.shrink_to_fit();
  }
}

void ReferenceTracker::end_old(uint64_t sequence, TrackerOutput* out) {
  auto gone = [&](const Track& t) {
    // add passes the frame before the new one, so a track seen there has missed 0. last_seen is
    // never later than that frame, which keeps the unsigned difference from wrapping.
    const uint64_t missed = sequence - t.last_seen;
    const bool over = missed > uint64_t(t.confirmed ? s_.max_misses : s_.tentative_misses);
    if (over && t.confirmed) out->ended.push_back(t.id);
    return over;
  };
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), gone), tracks_.end());
}

void ReferenceTracker::add(uint64_t sequence, const std::vector<int32_t>& values,
                           TrackerOutput* out) {
  // A sequence that repeats or goes back is taken as a new run: the open tracks end, but next_id_
  // carries on, so ids stay distinct across runs.
  if (started_ && sequence <= last_sequence_) finish(out);
  started_ = true;
  last_sequence_ = sequence;
  // Tracks that have not been seen for too long before this frame end first.
  end_old(sequence - 1, out);

  std::vector<Box> boxes;
  for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
    // Empty boxes are dropped before the limit is tested, so they neither use up room nor count as
    // left out.
    if (values[i + 2] <= values[i] || values[i + 3] <= values[i + 1]) continue;
    if (boxes.size() == kMaxTrackedBoxes) {
      ++left_out_;
      continue;
    }
    boxes.push_back(
        {double(values[i]), double(values[i + 1]), double(values[i + 2]), double(values[i + 3])});
  }

  const int rows = int(tracks_.size()), cols = int(boxes.size());
  std::vector<double> cost(std::size_t(rows) * cols);
  std::vector<double> iou(cost.size());
  for (int r = 0; r < rows; ++r) {
    const Box p = predicted(tracks_[r], sequence);
    for (int c = 0; c < cols; ++c) {
      const Box& b = boxes[c];
      const double o = overlap({p.x1, p.y1, p.x2, p.y2}, {b.x1, b.y1, b.x2, b.y2});
      iou[std::size_t(r) * cols + c] = o;
      // A pair below the threshold costs as much as no pair at all, so it never displaces one.
      cost[std::size_t(r) * cols + c] = o >= s_.min_overlap ? 1 - o : 1;
    }
  }
  const std::vector<int> box_of = assign_min_cost(cost, rows, cols);
  std::vector<bool> taken(boxes.size(), false);
  for (int r = 0; r < rows; ++r) {
    const int c = box_of[r];
    // The assignment pairs as many as it can, even at cost 1, so weak pairs are dropped here. With
    // min_overlap 0.3, a pair overlapping by 0.2 leaves its track unmatched and its box free to
    // start a new one.
    if (c < 0 || iou[std::size_t(r) * cols + c] < s_.min_overlap) continue;
    taken[c] = true;
    update(tracks_[r], boxes[c], sequence, out);
  }
  for (int c = 0; c < cols; ++c) {
    if (taken[c]) continue;
    Track t;
    t.id = next_id_++;
    t.last_seen = sequence;
    const Box& b = boxes[c];
    t.cx = (b.x1 + b.x2) / 2;
    t.cy = (b.y1 + b.y2) / 2;
    t.w = b.x2 - b.x1;
    t.h = b.y2 - b.y1;
    t.hits = 1;
    t.early.push_back({t.id, sequence, t.cx, t.cy});
    if (s_.confirm_hits <= 1) {
      t.confirmed = true;
      out->points.insert(out->points.end(), t.early.begin(), t.early.end());
      t.early.clear();
    }
    tracks_.push_back(std::move(t));
  }
}

void ReferenceTracker::finish(TrackerOutput* out) {
  // Unconfirmed tracks go without notice, since none of their points were given out.
  for (const Track& t : tracks_)
    if (t.confirmed) out->ended.push_back(t.id);
  tracks_.clear();
  started_ = false;
}

}  // namespace lines
