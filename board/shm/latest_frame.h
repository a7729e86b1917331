// What capture needs from the frame exchange: a copy of the frame the system read last.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

// Copies the frame most recently delivered by shm_read (from the caller's own buffer, so it is
// exactly what the system saw) into out and returns its sequence number; 0 and no copy before
// the first frame. Holds the exchange's copy lock only for the memcpy.
uint64_t copy_latest_frame(std::vector<uint8_t>& out);

}  // namespace board
