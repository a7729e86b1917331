// The boxes that tripline logs, read back from its log: the demo's fallback when the published
// box lists cannot be read.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace demo {

// One box of the decoding step's log line "dec[i]: (x1,y1), (x2,y2)". The line is logged under
// the function name main, by design: the decoding runs inline in the frame loop.
struct LoggedBox {
  int index, x1, y1, x2, y2;
};
std::optional<LoggedBox> parse_dec_line(const std::string& line);
// The boxes of the last frame that tripline published, flat as x1, y1, x2, y2, read from its log:
// a frame's boxes are logged with the indices 0, 1, 2, ... just before it is published.
std::vector<int> last_published_boxes(std::istream& log);

}  // namespace demo
