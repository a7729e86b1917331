#include "tracker.h"

#include <cstdlib>

static_assert(std::atomic<int32_t>::is_always_lock_free, "line positions must be lock-free");

std::vector<Point_t> points_curr;
std::vector<Point_t> points_last;
std::vector<Point_t> points_lastlast;
std::atomic<int32_t> line_left{kLineNotPlaced};
std::atomic<int32_t> line_right{kLineNotPlaced};
int32_t dax_telemetry_count = 0;

namespace {

// City-block distance from 1 to 69 inclusive: an identical centre is no match.
constexpr int32_t kMatchDistanceLimit = 70;

bool matches(const Point_t& earlier, int32_t x, int32_t y) {
  const int32_t distance = std::abs(earlier.x - x) + std::abs(earlier.y - y);
  return distance > 0 && distance < kMatchDistanceLimit;
}

bool crosses(int32_t from_x, int32_t to_x, int32_t left, int32_t right) {
  return (from_x < right && to_x > right) || (from_x > left && to_x < left);
}

// Looks for the first point that the centre matches; counts its move. False: no match at all.
bool pair_with(const std::vector<Point_t>& history, int32_t x, int32_t y, int32_t left,
               int32_t right) {
  for (const Point_t& earlier : history) {
    if (!matches(earlier, x, y)) continue;
    if (crosses(earlier.x, x, left, right)) ++dax_telemetry_count;
    return true;
  }
  return false;
}

}  // namespace

void track(int32_t x, int32_t y) {
  // One load each: a store that lands during this call takes effect from the next one.
  const int32_t left = line_left.load(std::memory_order_relaxed);
  const int32_t right = line_right.load(std::memory_order_relaxed);
  if (left == kLineNotPlaced || right == kLineNotPlaced) return;

  if (!pair_with(points_last, x, y, left, right)) pair_with(points_lastlast, x, y, left, right);

  // clear() keeps the storage, so once warm recording allocates nothing.
  points_curr.push_back(Point_t{x, y});
  points_lastlast.clear();
  points_lastlast.insert(points_lastlast.end(), points_last.begin(), points_last.end());
  points_last.clear();
  points_last.insert(points_last.end(), points_curr.begin(), points_curr.end());
  points_curr.clear();
}

void tracker_reset_for_tests() {
  points_curr.clear();
  points_last.clear();
  points_lastlast.clear();
  line_left.store(kLineNotPlaced);
  line_right.store(kLineNotPlaced);
  dax_telemetry_count = 0;
}
