/*
 * Turns a box record into per-track paths of points and counts how often those paths cross each of
 * a set of vertical lines. track_paths() feeds the lists through the tracker, path_crossings()
 * runs one path past one line with a LineSide, and reference_counts() does that for each path and
 * the positions within its reach.
 */
#include "track_crossings.h"

#include <algorithm>
#include <unordered_map>

namespace lines {

std::optional<Direction> LineSide::see(double x) {
  Side now = side_;
  if (x <= line_ - band_) now = Side::kLeft;
  if (x >= line_ + band_) now = Side::kRight;
  std::optional<Direction> crossed;
  if (side_ == Side::kLeft && now == Side::kRight) crossed = Direction::kRightwards;
  if (side_ == Side::kRight && now == Side::kLeft) crossed = Direction::kLeftwards;
  side_ = now;
  return crossed;
}

TrackPaths track_paths(const protocol::BoxRecord& record, const TrackerSettings& settings) {
  ReferenceTracker tracker(settings);
  TrackerOutput out;
  TrackPaths paths;
  std::unordered_map<uint64_t, std::size_t> path_of;
  auto take = [&] {
    for (const TrackPoint& p : out.points) {
      auto [at, added] = path_of.try_emplace(p.track, paths.size());
      if (added) paths.emplace_back();
      paths[at->second].push_back(p);
    }
    // Points are stored before ended ids are dropped, as one batch may hold both for a track. Only
    // the lookup entry goes; the path stays in the result.
    for (uint64_t id : out.ended) path_of.erase(id);
    out.points.clear();
    out.ended.clear();
  };
  for (const protocol::RecordedList& r : record.lists) {
    if (r.new_channel) tracker.finish(&out);
    tracker.add(r.list.sequence, r.list.values, &out);
    take();
  }
  tracker.finish(&out);
  take();
  return paths;
}

std::vector<Crossing> path_crossings(const std::vector<TrackPoint>& path, double line,
                                     double band) {
  std::vector<Crossing> crossings;
  LineSide side(line, band);
  for (const TrackPoint& p : path)
    if (const auto d = side.see(p.x)) crossings.push_back({p.sequence, *d});
  return crossings;
}

ReferenceCounts reference_counts(const TrackPaths& paths, const std::vector<int32_t>& positions,
                                 double band) {
  ReferenceCounts counts;
  counts.leftwards.assign(positions.size(), 0);
  counts.rightwards.assign(positions.size(), 0);
  for (const auto& path : paths) {
    if (path.empty()) continue;
    double lo = path.front().x, hi = lo;
    for (const TrackPoint& p : path) {
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
    }
    // Only lines the track reached both sides of can have been crossed.
    const auto first = std::lower_bound(positions.begin(), positions.end(), lo + band);
    const auto last = std::upper_bound(positions.begin(), positions.end(), hi - band);
    for (auto at = first; at < last; ++at) {
      const std::size_t k = std::size_t(at - positions.begin());
      for (const Crossing& c : path_crossings(path, *at, band))
        ++(c.direction == Direction::kLeftwards ? counts.leftwards : counts.rightwards)[k];
    }
  }
  return counts;
}

}  // namespace lines
