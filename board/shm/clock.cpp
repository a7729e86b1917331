/*
 * Gives milliseconds of the monotonic clock: for intervals, not dates.
 */
#include <time.h>

#include "platform.h"

int64_t getms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
