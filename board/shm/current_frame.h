// What the frame exchange tells the rest of libshm_mirel about the frames it delivered.
#pragma once

#include <cstdint>

namespace board {

// Sequence number of the frame that the latest shm_read delivered; 0 before the first.
uint64_t last_read_sequence();

}  // namespace board
