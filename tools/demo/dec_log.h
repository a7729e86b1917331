// The boxes that tripline logs, read back from its log: the demo's fallback when the published
// box lists cannot be read.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace demo {

// The boxes of the last frame that tripline published, flat as x1, y1, x2, y2, read from its log:
// a frame's boxes are logged with the indices 0, 1, 2, ... just before it is published (the
// lines are read with protocol::parse_dec_line; they carry the function name main by design, as
// the decoding runs inline in the frame loop).
std::vector<int> last_published_boxes(std::istream& log);

}  // namespace demo
