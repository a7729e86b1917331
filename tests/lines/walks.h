// Synthetic walks whose truth is known, for the reference tracker's accuracy: people that walk in
// legs (a leg of zero speed is a stop), and the boxes a good detector would give of them (true
// boxes, a little jitter, now and then one missed).
#pragma once

#include <cstdint>
#include <vector>

#include "box_record.h"
#include "scene.h"

namespace walks {

struct Leg {
  double vx = 0, vy = 0;
  int frames = 0;
};
struct Walker {
  int start = 0;  // the frame it appears in
  double x = 0, y = 0;
  int width = 80, height = 200;
  std::vector<Leg> legs;
};

// Where a walker or a scene object is in each frame: its true box, or none.
struct Truth {
  std::vector<std::vector<framesource::Box>> boxes;  // [frame][object]; empty box: not visible
};
Truth walkers_truth(const std::vector<Walker>& walkers, int frames);
Truth scene_truth(const framesource::Scene& scene, int frames);

struct TrueCrossing {
  int frame = 0;
  bool rightwards = true;
};
// An object crosses x when its true centre goes from one side to the other (frames exactly on
// the line keep the side it had), between frames where it is visible; a jump of more than 100
// px (a scene object wrapping round) is no walk.
std::vector<TrueCrossing> true_crossings(const Truth& truth, int x);

// The box lists a detector would publish: frame f is list sequence f + 1; each coordinate moved
// by up to jitter pixels, one box in miss_every missed (0: none), deterministic by seed.
protocol::BoxRecord detected(const Truth& truth, int jitter, int miss_every, uint64_t seed);

}  // namespace walks
