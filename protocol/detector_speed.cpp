/*
 * Formats the detector's speed and reads it back from a log line, whose "board: " prefix the
 * formatter leaves to its caller. Both sides hold the backend's name to 31 characters.
 */
#include "detector_speed.h"

#include <cstdio>

namespace protocol {

namespace {
constexpr std::size_t kLongestBackend = 31;

bool backend_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_';
}
}  // namespace

std::string detector_speed_text(const DetectorSpeed& speed) {
  char text[96];
  std::snprintf(text, sizeof text, "nn detector: %d frames, %.1f fps (%.31s)", speed.frames,
                speed.fps, speed.backend.c_str());
  return text;
}

std::optional<DetectorSpeed> parse_detector_speed_line(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  DetectorSpeed speed;
  char backend[kLongestBackend + 1] = "";
  int end = 0;
  // Three fields match even without the closing parenthesis; only end shows that it was there and
  // nothing followed. The negated comparison also refuses a NaN, which %lf can read.
  if (std::sscanf(text.c_str(), "board: nn detector: %d frames, %lf fps (%31[^)])%n", &speed.frames,
                  &speed.fps, backend, &end) != 3 ||
      std::size_t(end) != text.size() || speed.frames < 0 || !(speed.fps >= 0)) {
    return std::nullopt;
  }
  speed.backend = backend;
  // The scan takes anything up to the parenthesis, so a name with a space is refused here.
  for (const char c : speed.backend) {
    if (!backend_char(c)) return std::nullopt;
  }
  return speed;
}

}  // namespace protocol
