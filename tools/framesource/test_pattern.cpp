/*
 * Stamps each row with the frame number and a fill worked out from it; the check reads the number
 * from the first row and holds every other byte to it.
 */
#include "test_pattern.h"

#include <cstring>

#include "frame_format.h"

namespace framesource {

void stamp_pattern(uint64_t number, uint8_t* frame) {
  for (int row = 0; row < protocol::kFrameRows; ++row) {
    uint8_t* line = frame + std::size_t(row) * protocol::kFrameWidth;
    // Row 5 of frame 10 is filled with 315 & 0xFF = 59.
    std::memset(line, int((number * 31 + uint64_t(row)) & 0xFF), protocol::kFrameWidth);
    std::memcpy(line, &number, sizeof number);
  }
}

int64_t check_pattern(const uint8_t* frame) {
  uint64_t number = 0;
  std::memcpy(&number, frame, sizeof number);
  // Such a number would turn negative as an int64_t and could be taken for the failure value.
  if (number > uint64_t(INT64_MAX)) return -1;
  for (int row = 0; row < protocol::kFrameRows; ++row) {
    const uint8_t* line = frame + std::size_t(row) * protocol::kFrameWidth;
    if (std::memcmp(line, &number, sizeof number) != 0) return -1;
    const uint8_t fill = uint8_t((number * 31 + uint64_t(row)) & 0xFF);
    for (int x = int(sizeof number); x < protocol::kFrameWidth; ++x)
      if (line[x] != fill) return -1;
  }
  return int64_t(number);
}

}  // namespace framesource
