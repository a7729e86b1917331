// The replay detector reads a script that a user or a bug report wrote. Whatever the file holds,
// load_replay must return (frames, or one "line N: reason" error), never throw or read astray,
// and the index it replays must stay within the frames it read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "replay_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const board::ReplayScript script = board::load_replay(in);
  if (!script.error.empty() && script.error.rfind("line ", 0) != 0 &&
      script.error != "read error") {
    std::fprintf(stderr, "unexpected error text: %s\n", script.error.c_str());
    std::abort();
  }
  const std::size_t frames = script.frames.size();
  for (std::size_t call : {std::size_t(0), frames, frames + 1, size * 7 + 3}) {
    for (bool loop : {false, true}) {
      const auto index = board::replay_index(call, frames, loop);
      if (index && *index >= frames) {
        std::fprintf(stderr, "replay index %zu of %zu frames\n", *index, frames);
        std::abort();
      }
    }
  }
  return 0;
}
