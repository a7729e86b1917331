/*
 * Stamps a whole frame from one number and later gives the number back only if every byte still
 * agrees. A frame mixed from two stamps therefore yields -1.
 */
#include "test_pattern.h"

#include <cstring>

#include "frame_format.h"

namespace board {

void stamp_pattern(uint64_t number, uint8_t* frame) {
  for (int row = 0; row < kFrameRows; ++row) {
    uint8_t* line = frame + std::size_t(row) * kFrameWidth;
    // The fill steps by one per row: number 10 gives 310 + 3 = 313, hence 57, in row 3.
    std::memset(line, int((number * 31 + uint64_t(row)) & 0xFF), kFrameWidth);
    std::memcpy(line, &number, sizeof number);
  }
}

int64_t check_pattern(const uint8_t* frame) {
  uint64_t number = 0;
  std::memcpy(&number, frame, sizeof number);
  if (number > uint64_t(INT64_MAX)) return -1;
  for (int row = 0; row < kFrameRows; ++row) {
    const uint8_t* line = frame + std::size_t(row) * kFrameWidth;
    if (std::memcmp(line, &number, sizeof number) != 0) return -1;
    const uint8_t fill = uint8_t((number * 31 + uint64_t(row)) & 0xFF);
    for (int x = int(sizeof number); x < kFrameWidth; ++x)
      if (line[x] != fill) return -1;
  }
  return int64_t(number);
}

}  // namespace board
