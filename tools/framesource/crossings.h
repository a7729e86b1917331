// A test oracle: how many crossings the counter must count on a synthetic scene, worked out from
// the scene's true boxes. It restates the counter's rule on purpose, as a second reading of it to
// check tripline against; the tests, the soak and the demo's synthetic summary use it.
#pragma once

#include <cstdint>

#include "scene.h"

namespace oracle {

// Outward crossings of the objects' true centres over frames [0, frames): rightwards over
// line_right or leftwards over line_left, between consecutive frames, strict on both sides.
// An object's centre is ((x1 + x2) / 2, (y1 + y2) / 2) of its clipped box, integer division, as
// the counter computes it; a move counts only when the object is visible in both frames and
// |dx| + |dy| is 1 to 69, the counter's match distance.
int expected_crossings(const framesource::Scene& scene, int line_left, int line_right,
                       int64_t frames);

}  // namespace oracle
