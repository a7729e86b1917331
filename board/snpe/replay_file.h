// The replay detector's script: one line per call of snpe_run, so a test or a bug report can say
// exactly what the detector saw, frame by frame.
//
//   # a comment line; it is not a frame. '#' also ends a frame line early.
//   0 0.9 0 0.10 0.20 0.15 0.60 | 0 0.8 0 0.5 0.2 0.55 0.6     two records
//   -                                                          a frame with no records
//                                                              (an empty line is one too)
//   nan inf -inf 1e40, 0x1p-3 ; 1                              ';' separates records as '|' does
//
// Elements are separated by white space or commas and read with strtof, so nan, inf and values
// out of float range are taken as strtof gives them. A record may have any number of elements,
// none included ("1 2 | | 3" is three records, the middle one empty).
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection_record.h"

namespace board {

struct ReplayLine {
  bool is_frame = false;  // false for a comment line
  protocol::DetectionList records;
};

// One line of the script, without its line end. Throws std::invalid_argument naming the element
// that is not a number.
ReplayLine parse_replay_line(std::string_view line);

struct ReplayScript {
  std::vector<protocol::DetectionList> frames;
  std::string error;  // empty when the whole script was read; otherwise "line N: reason"
};

// Reads a whole script; stops at the first bad line and says which it is.
ReplayScript load_replay(std::istream& in);

// Which frame of the script the call number `call` (from 0) replays: the frames in order, then
// again from the first when looping, else none.
std::optional<std::size_t> replay_index(std::size_t call, std::size_t frames, bool loop);

}  // namespace board
