// The synthetic scene: bright rectangles moving in straight lines over a dark background,
// deterministic from its description (and its seed, for the noise and for random scenes), so a
// test knows every frame's true boxes (and, through crossings.h, how many crossings the scene
// must yield).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace framesource {

struct SceneObject {
  double x = 0, y = 0;    // centre at frame 0, in pixels
  double vx = 0, vy = 0;  // pixels per frame
  int width = 80, height = 200;
  int luma = 220;
};

struct Scene {
  int background = 16;  // luma of the background
  int noise = 0;        // amplitude of per-pixel noise, 0 for none
  uint64_t seed = 1;
  bool wrap = false;  // an object that leaves the picture re-enters at the opposite edge
  std::vector<SceneObject> objects;
};

struct Box {
  int x1, y1, x2, y2;  // pixels, x2/y2 exclusive, clipped to the picture
};

// Parse a scene description, one statement per line, '#' starts a comment:
//   background N | noise N | seed N | wrap on|off
//   object X Y VX VY [W H [LUMA]]
// Throws std::runtime_error with a one-line reason naming the line on bad input.
Scene parse_scene(std::istream& in);
// N people-sized objects with speeds and directions drawn from seed.
Scene random_scene(uint64_t seed, int count);

// Render frame number `frame` (from 0) as I420 into out, kFrameBytes bytes (frame_format.h).
void render_i420(const Scene& scene, int64_t frame, uint8_t* out);
// The visible extent of every object in frame `frame`, in the scene's object order; an object
// wholly outside the picture gets an empty box (x1 == x2 or y1 == y2). Left edge floor(cx - w/2),
// right edge left + w, then clipped.
std::vector<Box> true_boxes(const Scene& scene, int64_t frame);

}  // namespace framesource
