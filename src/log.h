// The process's one log: a whole line per printf on standard output,
// "::LOG_DBG:: [function][line]: text\r\n". glibc locks stdout per call, so the lines of the two
// threads never mix within a line.
#pragma once

#include <cstdio>

#define TRIPLINE_LOG_PREFIX "::LOG_DBG:: [%s][%d]: "

// Log under the name of the calling function.
#define LOG_DBG(fmt, ...) \
  std::printf(TRIPLINE_LOG_PREFIX fmt "\r\n", __func__, __LINE__, ##__VA_ARGS__)
// Log under a given function name, for steps that report as part of another function.
#define LOG_DBG_AS(name, fmt, ...) \
  std::printf(TRIPLINE_LOG_PREFIX fmt "\r\n", name, __LINE__, ##__VA_ARGS__)
