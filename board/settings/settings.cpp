/*
 * Reads the emulation's settings from environment variables and writes its log lines. The numeric
 * readers go through env_or, so an empty variable counts as unset, and they report a rejected
 * value through board_log before falling back. Nothing is cached except the shared-memory group,
 * so the other settings follow the environment at each call.
 */
#include "settings.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "shm_names.h"

namespace board {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

long env_long(const char* name, long fallback, long min, long max) {
  const std::string text = env_or(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it; a stale value would reject a good number.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Text without digits leaves end at its start, and "12x" leaves it at the x, so both fail the
  // end test.
  if (errno != 0 || *end != '\0' || value < min || value > max) {
    board_log("%s=%s is not an integer from %ld to %ld; using %ld", name, text.c_str(), min, max,
              fallback);
    return fallback;
  }
  return value;
}

double env_double(const char* name, double fallback, double min, double max) {
  const std::string text = env_or(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "nan", which would pass both range comparisons because each is false for it.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < min || value > max) {
    board_log("%s=%s is not a number from %g to %g; using %g", name, text.c_str(), min, max,
              fallback);
    return fallback;
  }
  return value;
}

std::string frame_exchange() {
  return protocol::frame_exchange_name(std::getenv(protocol::kFrameExchangeVariable));
}

const protocol::ShmGroup& shm_group() {
  // Initialised once even when several threads arrive together, so a bad value is logged a single
  // time.
  static const protocol::ShmGroup group = [] {
    protocol::ShmGroup g;
    const std::string text = env_or(protocol::kShmGroupVariable, "");
    const std::string error = protocol::parse_shm_group(text, &g);
    if (!error.empty())
      board_log("%s=%s: %s; the shared-memory objects are ours alone", protocol::kShmGroupVariable,
                text.c_str(), error.c_str());
    return g;
  }();
  return group;
}

std::string cache_dir() {
  const std::string cache = env_or("TRIPLINE_CACHE", "");
  if (!cache.empty()) return cache;
  const std::string xdg = env_or("XDG_CACHE_HOME", "");
  return (xdg.empty() ? env_or("HOME", "/tmp") + "/.cache" : xdg) + "/tripline";
}

void board_log(const char* fmt, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s", protocol::kBoardLogPrefix);
  va_list args;
  va_start(args, fmt);
  // The size is one less than the space left, which keeps a byte for the newline.
  const int text = std::vsnprintf(line + n, sizeof line - n - 1, fmt, args);
  va_end(args);
  const int start = n;
  // vsnprintf returns the length the full text needed, not what it wrote, so long text is clamped
  // to the 1022 bytes present. A formatting error leaves the prefix alone.
  n = text < 0 ? n : std::min<int>(n + text, sizeof line - 2);
  for (int i = start; i < n; ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  line[n++] = '\n';
  // One write: a line is never split by another thread's line.
  ssize_t ignored = ::write(STDERR_FILENO, line, n);
  (void)ignored;
}

}  // namespace board
