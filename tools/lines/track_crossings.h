// Which lines the reference tracker's tracks crossed. A track is on one side of a line once its
// centre is more than a band's width from it, and crosses when it reaches the other side: a track
// that stops on the line, or whose estimate wavers around it, crosses once or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "box_record.h"
#include "reference_tracker.h"

namespace lines {

// Half the width of the band around a line within which a track keeps the side it had.
constexpr double kCrossingBand = 4;

enum class Direction { kLeftwards, kRightwards };

// One track against one line, point by point.
class LineSide {
 public:
  explicit LineSide(double line, double band = kCrossingBand) : line_(line), band_(band) {}
  // The crossing this point completes, if it does.
  std::optional<Direction> see(double x);

 private:
  enum class Side { kUnknown, kLeft, kRight };
  double line_, band_;
  Side side_ = Side::kUnknown;
};

// Every confirmed track's points, by track, in frame order.
using TrackPaths = std::vector<std::vector<TrackPoint>>;
TrackPaths track_paths(const protocol::BoxRecord& record, const TrackerSettings& settings = {});

struct Crossing {
  uint64_t sequence = 0;  // the frame of the point that completed it
  Direction direction = Direction::kRightwards;
};
std::vector<Crossing> path_crossings(const std::vector<TrackPoint>& path, double line,
                                     double band = kCrossingBand);

// For each position: the crossings leftwards and rightwards over a line there, of all tracks.
struct ReferenceCounts {
  std::vector<int64_t> leftwards, rightwards;
};
ReferenceCounts reference_counts(const TrackPaths& paths, const std::vector<int32_t>& positions,
                                 double band = kCrossingBand);

}  // namespace lines
