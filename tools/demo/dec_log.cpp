#include "dec_log.h"

#include <cstdio>

namespace demo {

std::optional<LoggedBox> parse_dec_line(const std::string& line) {
  // Anchored on both ends and on the function name, so that a control text that the server logs
  // cannot pass for a box.
  static const std::string prefix = "::LOG_DBG:: [main][";
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  LoggedBox b{};
  int source_line = 0, end = -1;
  if (std::sscanf(line.c_str() + prefix.size(), "%d]: dec[%d]: (%d,%d), (%d,%d)%n", &source_line,
                  &b.index, &b.x1, &b.y1, &b.x2, &b.y2, &end) != 6 ||
      end < 0)
    return std::nullopt;
  const std::string rest = line.substr(prefix.size() + std::size_t(end));
  if (!rest.empty() && rest != "\r") return std::nullopt;
  return b;
}

std::vector<int> last_published_boxes(std::istream& log) {
  std::vector<int> last, current;
  for (std::string line; std::getline(log, line);) {
    const auto box = parse_dec_line(line);
    if (!box) continue;
    if (box->index == 0) current.clear();
    current.insert(current.end(), {box->x1, box->y1, box->x2, box->y2});
    last = current;
  }
  return last;
}

}  // namespace demo
