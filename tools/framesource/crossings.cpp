/*
 * Holds the previous frame's boxes beside the current ones and pairs them by index, which works
 * because true_boxes keeps one box per object in scene order, empty ones included.
 */
#include "crossings.h"

#include <cstdlib>
#include <vector>

namespace oracle {

namespace {

bool visible(const framesource::Box& b) { return b.x2 > b.x1 && b.y2 > b.y1; }

}  // namespace

int expected_crossings(const framesource::Scene& scene, int line_left, int line_right,
                       int64_t frames) {
  int count = 0;
  std::vector<framesource::Box> before = framesource::true_boxes(scene, 0);
  for (int64_t f = 1; f < frames; ++f) {
    const std::vector<framesource::Box> now = framesource::true_boxes(scene, f);
    for (std::size_t i = 0; i < now.size(); ++i) {
      const framesource::Box& a = before[i];
      const framesource::Box& b = now[i];
      if (!visible(a) || !visible(b)) continue;  // no detection, nothing to pair
      const int ex = (a.x1 + a.x2) / 2, ey = (a.y1 + a.y2) / 2;
      const int x = (b.x1 + b.x2) / 2, y = (b.y1 + b.y2) / 2;
      const int distance = std::abs(ex - x) + std::abs(ey - y);
      if (distance < 1 || distance > 69) continue;
      // With line_right at 960, a centre going from 955 to 965 counts. One that stops on 960 does
      // not, nor does its next step to 970, because ex must start below the line.
      if ((ex < line_right && x > line_right) || (ex > line_left && x < line_left)) ++count;
    }
    before = now;
  }
  return count;
}

}  // namespace oracle
