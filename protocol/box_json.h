// One box list as JSON: the line tripline-boxes prints for each list, and each event of the
// console's box stream that its page draws (tools/console/page/index.html reads seq, lost and
// boxes). The keys, in this order:
//   {"seq":S,"list":N,"ms":M,"lost":L,"boxes":[[x1,y1,x2,y2],...]}
// seq: the frame's sequence number in the exchange; list: the list's number in the box channel;
// ms: the board's clock (getms) when it was published; lost: lists the reader missed (tripline-
// boxes: just before this one; the console: since it started). A list whose length is not a
// multiple of four ends in a shorter array.
#pragma once

#include <cstdint>
#include <string>

#include "box_channel.h"

namespace protocol {

// The JSON text, without a line feed.
std::string box_list_json(const BoxList& list, uint64_t lost);

}  // namespace protocol
