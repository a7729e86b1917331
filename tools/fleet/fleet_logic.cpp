/*
 * Sorts each report by its seq into new, gap-filling or repeated, and turns the resulting totals
 * per board into JSON and back. The missing ranges of a board stay ascending, disjoint and below
 * last_seq: adding a report keeps them so, and loading refuses a text that breaks this order.
 */
#include "fleet_logic.h"

#include <nlohmann/json.hpp>

namespace fleet {

namespace {
constexpr int kStateVersion = 1;

template <typename T>
bool read_number(const nlohmann::json& j, const char* key, T* out) {
  const auto item = j.find(key);
  if (item == j.end() || !item->is_number_integer()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    // A negative number would wrap to a huge value in an unsigned field, so a seq of -1 is refused
    // here.
    if (!item->is_number_unsigned() && item->get<int64_t>() < 0) return false;
  }
  *out = item->get<T>();
  return true;
}
}  // namespace

Fleet::Added Fleet::add(const protocol::ReportRecord& report) {
  BoardTotals& b = boards_[report.board];
  Added added;
  if (report.seq > b.last_seq) {
    // A last_seq of 0 means no report yet, so a first report with seq 40 opens no gap. After seq
    // 5, a report with seq 9 gives the range 6 to 8 and adds 9 - 5 - 1 = 3 to gaps.
    if (b.last_seq != 0 && report.seq > b.last_seq + 1) {
      added.gap = Range{b.last_seq + 1, report.seq - 1};
      b.gaps += int64_t(report.seq - b.last_seq - 1);
      b.missing.push_back(*added.gap);
      // Only the range is forgotten, not its share of gaps; a late report from it finds no range
      // below and ends as a duplicate.
      if (b.missing.size() > kMaxMissingRanges) b.missing.erase(b.missing.begin());
    }
    b.last_seq = report.seq;
    b.total = report.total;
    b.last_time_ms = report.time_ms;
    ++b.reports;
    return added;
  }
  for (auto it = b.missing.begin(); it != b.missing.end(); ++it) {
    if (report.seq < it->first || report.seq > it->last) continue;
    // A late report fills its place in the gap; the board's total stays that of its newest.
    if (it->first == it->last) {
      b.missing.erase(it);
    } else if (report.seq == it->first) {
      ++it->first;
    } else if (report.seq == it->last) {
      --it->last;
    } else {
      // Seq 35 inside 31-40 leaves 31-34 in place and puts 36-40 right behind it, which keeps the
      // order. The upper part is built first because the next line overwrites the old end.
      const Range after{report.seq + 1, it->last};
      it->last = report.seq - 1;
      b.missing.insert(it + 1, after);
    }
    --b.gaps;
    ++b.reports;
    added.outcome = Outcome::filled;
    return added;
  }
  ++b.duplicates;
  added.outcome = Outcome::duplicate;
  return added;
}

std::string Fleet::state_json() const {
  nlohmann::ordered_json boards = nlohmann::ordered_json::object();
  for (const auto& [name, b] : boards_) {
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const Range& r : b.missing) missing.push_back({r.first, r.last});
    boards[name] = {{"seq", b.last_seq},
                    {"total", b.total},
                    {"reports", b.reports},
                    {"duplicates", b.duplicates},
                    {"gaps", b.gaps},
                    {"missing", missing},
                    {"last_time_ms", b.last_time_ms}};
  }
  return nlohmann::ordered_json{{"version", kStateVersion}, {"boards", boards}}.dump();
}

std::optional<Fleet> Fleet::from_state_json(const std::string& text, std::string* error) {
  auto bad = [&](const std::string& why) -> std::optional<Fleet> {
    if (error) *error = why;
    return std::nullopt;
  };
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  if (j.value("version", 0) != kStateVersion)
    return bad("not version " + std::to_string(kStateVersion));
  const auto boards = j.find("boards");
  if (boards == j.end() || !boards->is_object()) return bad("no boards");
  Fleet fleet;
  for (const auto& [name, item] : boards->items()) {
    BoardTotals b;
    const auto missing = item.find("missing");
    // On a value that is not an object, find gives end(), so the lookup above may come before this
    // type check.
    if (!item.is_object() || !read_number(item, "seq", &b.last_seq) ||
        !read_number(item, "total", &b.total) || !read_number(item, "reports", &b.reports) ||
        !read_number(item, "duplicates", &b.duplicates) || !read_number(item, "gaps", &b.gaps) ||
        !read_number(item, "last_time_ms", &b.last_time_ms) || missing == item.end() ||
        !missing->is_array())
      return bad("board \"" + name + "\" is incomplete");
    for (const auto& range : *missing) {
      if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
          !range[1].is_number_unsigned())
        return bad("board \"" + name + "\" has a malformed missing range");
      const Range r{range[0].get<uint64_t>(), range[1].get<uint64_t>()};
      // With seq 42, [31,32] passes. [42,42] fails because a missing seq must lie below the newest
      // one, and [32,35] after [31,32] fails because the two overlap.
      if (r.first == 0 || r.first > r.last || r.last >= b.last_seq ||
          (!b.missing.empty() && r.first <= b.missing.back().last))
        return bad("board \"" + name + "\" has a missing range out of order");
      b.missing.push_back(r);
    }
    fleet.boards_[name] = b;
  }
  return fleet;
}

std::string ranges_text(const std::vector<Range>& ranges) {
  std::string text;
  for (const Range& r : ranges) {
    if (!text.empty()) text += ",";
    text += std::to_string(r.first);
    if (r.last != r.first) text += "-" + std::to_string(r.last);
  }
  return text;
}

}  // namespace fleet
