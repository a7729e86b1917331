/*
 * Turns one box list into one line of JSON, cutting the flat run of values into groups of four;
 * the ordered type keeps the keys in the order they are assigned.
 */
#include "box_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace protocol {

std::string box_list_json(const BoxList& list, uint64_t lost) {
  nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < list.values.size(); i += 4) {
    // Six values give the ranges 0 to 4 and 4 to 6.
    const std::size_t end = std::min(list.values.size(), i + 4);
    boxes.push_back(
        std::vector<int32_t>(list.values.begin() + long(i), list.values.begin() + long(end)));
  }
  nlohmann::ordered_json line;
  line["seq"] = list.sequence;
  line["list"] = list.list;
  line["ms"] = list.ms;
  line["lost"] = lost;
  line["boxes"] = std::move(boxes);
  return line.dump();
}

}  // namespace protocol
