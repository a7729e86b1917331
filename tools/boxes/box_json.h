// One published box list as one JSON line, the form tripline-boxes prints.
#pragma once

#include <cstdint>
#include <string>

#include "box_channel.h"

namespace boxes {

// {"seq":S,"list":N,"ms":M,"lost":L,"boxes":[[x1,y1,x2,y2],...]} and a line feed. lost: lists
// published since the previous one printed that this reader missed. A list whose length is not
// a multiple of four ends in a shorter array.
std::string box_list_json(const protocol::BoxList& list, uint64_t lost);

// Lists lost between the previous list number (0: none yet) and this one. A smaller number means
// a new writer that counts from 1 again, which loses nothing.
uint64_t lists_lost(uint64_t previous, uint64_t current);

}  // namespace boxes
