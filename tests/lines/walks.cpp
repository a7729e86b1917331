/*
 * Builds the true boxes of moving objects frame by frame, then derives two things from the same
 * Truth: the crossings that really happen at a line, and the box lists an imperfect detector would
 * give. Column i of the grid is the same object in each frame, and an empty box marks it as out of
 * view; both derivations rely on this. Randomness comes from the caller's seed alone, so a run can
 * be repeated exactly.
 */
#include "walks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frame_format.h"

namespace walks {

namespace {

bool visible(const framesource::Box& b) { return b.x2 > b.x1 && b.y2 > b.y1; }

// A box wholly outside collapses to zero width and so counts as not visible: centre -60 and width
// 80 give -100..-20, clamped to 0..0.
framesource::Box clipped(double cx, double cy, int w, int h) {
  const double left = std::floor(cx - w / 2.0), top = std::floor(cy - h / 2.0);
  auto clip = [](double v, int hi) { return int(std::clamp(v, 0.0, double(hi))); };
  return {clip(left, protocol::kFrameWidth), clip(top, protocol::kFrameHeight),
          clip(left + w, protocol::kFrameWidth), clip(top + h, protocol::kFrameHeight)};
}

uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Truth walkers_truth(const std::vector<Walker>& walkers, int frames) {
  Truth t;
  t.boxes.assign(std::size_t(frames), std::vector<framesource::Box>(walkers.size()));
  for (std::size_t i = 0; i < walkers.size(); ++i) {
    const Walker& w = walkers[i];
    double x = w.x, y = w.y;
    int f = w.start;
    for (const Leg& leg : w.legs)
      for (int k = 0; k < leg.frames && f < frames; ++k, ++f) {
        // A walker with a negative start still moves before frame 0, only unrecorded.
        if (f >= 0) t.boxes[std::size_t(f)][i] = clipped(x, y, w.width, w.height);
        x += leg.vx;
        y += leg.vy;
      }
  }
  return t;
}

Truth scene_truth(const framesource::Scene& scene, int frames) {
  Truth t;
  for (int f = 0; f < frames; ++f) t.boxes.push_back(framesource::true_boxes(scene, f));
  return t;
}

std::vector<TrueCrossing> true_crossings(const Truth& truth, int x) {
  std::vector<TrueCrossing> out;
  if (truth.boxes.empty()) return out;
  const std::size_t objects = truth.boxes.front().size();
  for (std::size_t i = 0; i < objects; ++i) {
    int side = 0;  // -1 left, 1 right, 0 not known yet
    int previous = 0;
    bool seen = false;
    for (std::size_t f = 0; f < truth.boxes.size(); ++f) {
      const framesource::Box& b = truth.boxes[f][i];
      if (!visible(b)) {
        seen = false;
        // Forgetting the side keeps an object that vanishes left and reappears right from
        // counting.
        side = 0;
        continue;
      }
      const int cx = (b.x1 + b.x2) / 2;
      if (seen && std::abs(cx - previous) > 100) side = 0;
      // With x = 640, centres 638, 640, 643 give one rightward crossing, at the frame of 643; 638,
      // 640, 637 give none.
      const int now = cx < x ? -1 : cx > x ? 1 : side;
      if (side != 0 && now != 0 && now != side) out.push_back({int(f), now > 0});
      side = now;
      previous = cx;
      seen = true;
    }
  }
  return out;
}

protocol::BoxRecord detected(const Truth& truth, int jitter, int miss_every, uint64_t seed) {
  protocol::BoxRecord record;
  uint64_t state = seed;
  auto wobble = [&] {
    // Jitter 2 draws 0..4 and shifts it to -2..2.
    return jitter == 0 ? 0 : int(next_random(state) % uint64_t(2 * jitter + 1)) - jitter;
  };
  for (std::size_t f = 0; f < truth.boxes.size(); ++f) {
    protocol::RecordedList r;
    // Lists are numbered without gaps while sequence follows the frame: boxes in frames 0 and 2
    // only give lists 1 and 2 with sequences 1 and 3.
    r.list.list = record.lists.size() + 1;
    r.list.sequence = f + 1;
    r.list.ms = int64_t(f) * 40;
    for (const framesource::Box& b : truth.boxes[f]) {
      if (!visible(b)) continue;
      if (miss_every > 0 && next_random(state) % uint64_t(miss_every) == 0) continue;
      int x1 = std::clamp(b.x1 + wobble(), 0, protocol::kFrameWidth);
      int y1 = std::clamp(b.y1 + wobble(), 0, protocol::kFrameHeight);
      int x2 = std::clamp(b.x2 + wobble(), 0, protocol::kFrameWidth);
      int y2 = std::clamp(b.y2 + wobble(), 0, protocol::kFrameHeight);
      // Edges move independently, so a sliver at the border can turn inside out.
      if (x2 <= x1 || y2 <= y1) continue;
      r.list.values.insert(r.list.values.end(), {x1, y1, x2, y2});
    }
    // A frame without boxes publishes no list.
    if (!r.list.values.empty()) record.lists.push_back(std::move(r));
  }
  return record;
}

}  // namespace walks
