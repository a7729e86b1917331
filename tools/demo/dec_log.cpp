/*
 * Gathers the boxes of the last frame logged, taking index 0 as the start of a new frame and
 * skipping lines that do not parse.
 */
#include "dec_log.h"

#include "log_line.h"

namespace demo {

std::vector<int> last_published_boxes(std::istream& log) {
  std::vector<int> last, current;
  for (std::string line; std::getline(log, line);) {
    const auto box = protocol::parse_dec_line(line);
    if (!box) continue;
    if (box->index == 0) current.clear();
    current.insert(current.end(), {box->x1, box->y1, box->x2, box->y2});
    last = current;
  }
  return last;
}

}  // namespace demo
