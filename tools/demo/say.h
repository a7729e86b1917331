// The demo's own lines on standard error, each "tripline-demo: <text>".
#pragma once

#include <cstdio>
#include <string>

namespace demo {

inline void say(const std::string& text) {
  std::fprintf(stderr, "tripline-demo: %s\n", text.c_str());
}

}  // namespace demo
