// A frame that says which frame it is on every row, so a consumer can tell a torn copy (rows of
// two frames) from a whole one.
#pragma once

#include <cstdint>

namespace framesource {

// Fill kFrameBytes (frame_format.h): every row starts with the 8-byte frame number and continues
// with (number * 31 + row) & 0xFF.
void stamp_pattern(uint64_t number, uint8_t* frame);
// The frame number if every row agrees with it, -1 if the frame is torn or not a pattern frame.
int64_t check_pattern(const uint8_t* frame);

}  // namespace framesource
