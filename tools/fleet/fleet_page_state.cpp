/*
 * Keeps a few facts per board in memory and turns them into sorted JSON pages. Totals and statuses
 * come in by separate calls, so a board can be listed with only one of them known. Trouble is not
 * stored but worked out anew for each page, so a board becomes silent just by time passing.
 * Nothing here locks, so callers on several threads must do that themselves.
 */
#include "fleet_page_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "mqtt_settings.h"

namespace fleet {

BoardStatus parse_status(const std::string& payload) {
  if (payload == mqtt::kStatusOnline) return BoardStatus::online;
  if (payload == mqtt::kStatusOffline) return BoardStatus::offline;
  return BoardStatus::unknown;
}

const char* status_name(BoardStatus status) {
  switch (status) {
    case BoardStatus::online: return "online";
    case BoardStatus::offline: return "offline";
    case BoardStatus::unknown: break;
  }
  return "unknown";
}

const char* trouble_name(Trouble trouble) {
  switch (trouble) {
    case Trouble::offline: return "offline";
    case Trouble::silent: return "silent";
    case Trouble::gaps: return "gaps";
    case Trouble::ok: break;
  }
  return "ok";
}

std::optional<SortBy> parse_sort(const std::string& text) {
  if (text.empty() || text == "trouble") return SortBy::trouble;
  if (text == "name") return SortBy::name;
  return std::nullopt;
}

namespace {

// A whole number 0..max from a query text; "" keeps *out.
bool read_count(const std::string& text, std::size_t max, std::size_t* out) {
  if (text.empty()) return true;
  // Nine digits fit even a 32-bit unsigned long, so stoul cannot overflow. The digit test matters
  // too: stoul would accept "-1" and wrap it to a huge number.
  if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::size_t n = std::stoul(text);
  if (n > max) return false;
  *out = n;
  return true;
}

}  // namespace

std::optional<PageQuery> parse_page_query(const std::string& offset, const std::string& limit,
                                          const std::string& sort, std::string* error) {
  PageQuery q;
  auto bad = [&](const std::string& why) -> std::optional<PageQuery> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!read_count(offset, 999999999, &q.offset)) return bad("offset must be a whole number");
  // An absent limit keeps the default of 100, so only an explicit 0 is caught by the second test.
  if (!read_count(limit, kMaxPageLimit, &q.limit) || q.limit == 0)
    return bad("limit must be 1 to " + std::to_string(kMaxPageLimit));
  const auto by = parse_sort(sort);
  if (!by) return bad("sort must be \"trouble\" or \"name\"");
  q.sort = *by;
  return q;
}

// Leaves the status alone, so a board from a kept state shows as unknown until a status message
// arrives for it.
void PageState::seed(const Fleet& fleet) {
  for (const auto& [name, t] : fleet.boards()) {
    BoardView& b = boards_[name];
    b.seq = t.last_seq;
    b.total = t.total;
    b.gaps = t.gaps;
    b.last_time_ms = t.last_time_ms;
  }
}

void PageState::set_status(const std::string& board, BoardStatus status) {
  // A status cleared (an empty retained message: a board taken out of service) adds no board.
  const auto known = boards_.find(board);
  if (known != boards_.end()) {
    known->second.status = status;
  } else if (status != BoardStatus::unknown) {
    boards_[board].status = status;
  }
}

void PageState::add_report(const protocol::ReportRecord& report, Fleet::Outcome outcome,
                           const BoardTotals& totals, int64_t day) {
  if (outcome == Fleet::Outcome::duplicate) return;
  BoardView& b = boards_[report.board];
  // These come from the fleet's totals and not from the report, which may be a late one: when seq
  // 31 fills a gap after seq 42, seq stays 42 and gaps drops by one.
  b.seq = totals.last_seq;
  b.total = totals.total;
  b.gaps = totals.gaps;
  // A late report has an older stamp and must not make the board look silent for longer.
  b.last_time_ms = std::max(b.last_time_ms, report.time_ms);
  // A report of an earlier day (late, from an outbox) is no part of today.
  if (day > b.today_day) {
    b.today_day = day;
    b.today = 0;
  }
  // A late report stamped on the current day still adds its count, although it does not move seq
  // or total.
  if (day == b.today_day) b.today += report.count;
}

Trouble PageState::trouble(const BoardView& b, int64_t now_ms) const {
  // The order of the tests is the rank: an offline board with gaps counts as offline only. An
  // unknown status is no trouble in itself.
  if (b.status == BoardStatus::offline) return Trouble::offline;
  // The limit itself still passes: at 60000 ms an age of 60000 is not silent, 60001 is.
  if (b.last_time_ms == 0 || now_ms - b.last_time_ms > silent_after_ms_) return Trouble::silent;
  if (b.gaps > 0) return Trouble::gaps;
  return Trouble::ok;
}

nlohmann::json PageState::page(const PageQuery& query, int64_t now_ms, int64_t today) const {
  struct Row {
    const std::string* name;
    const BoardView* view;
    Trouble trouble;
  };
  std::vector<Row> rows;
  rows.reserve(boards_.size());
  std::size_t counts[4] = {};
  for (const auto& [name, b] : boards_) {
    // The row borrows the name and the view from the map, which does not change during this const
    // call.
    rows.push_back({&name, &b, trouble(b, now_ms)});
    // The enum's values 0 to 3 are the indexes, so a new kind of trouble needs a larger array and
    // its own entry in the counts below.
    ++counts[int(rows.back().trouble)];
  }
  // The map is in name order already; a stable sort keeps it within equal keys.
  if (query.sort == SortBy::trouble) {
    // A board without a report has time 0 and so comes first among its class.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.trouble != b.trouble) return a.trouble < b.trouble;
      return a.view->last_time_ms < b.view->last_time_ms;  // the longest silent first
    });
  }
  nlohmann::json boards = nlohmann::json::array();
  // With 250 boards, offset 200 and limit 100 end at 250 and give 50 rows. Offset 300 is cut to
  // 250 as well, so the list is empty and no index runs past the rows.
  const std::size_t end = std::min(rows.size(), query.offset + query.limit);
  for (std::size_t i = std::min(query.offset, end); i < end; ++i) {
    const BoardView& b = *rows[i].view;
    // A stamp ahead of this clock would give a negative age and is shown as 0. The count for today
    // reads 0 as soon as the day changes, though the stored one stays until a report of a later
    // day resets it.
    boards.push_back({{"name", *rows[i].name},
                      {"status", status_name(b.status)},
                      {"trouble", trouble_name(rows[i].trouble)},
                      {"age_ms", b.last_time_ms == 0 ? nlohmann::json(nullptr)
                                                     : nlohmann::json(std::max<int64_t>(
                                                           0, now_ms - b.last_time_ms))},
                      {"today", b.today_day == today ? b.today : 0},
                      {"gaps", b.gaps},
                      {"seq", b.seq},
                      {"total", b.total}});
  }
  return {{"now_ms", now_ms},
          {"offset", query.offset},
          {"limit", query.limit},
          {"sort", query.sort == SortBy::trouble ? "trouble" : "name"},
          {"boards_total", rows.size()},
          {"silent_after_ms", silent_after_ms_},
          {"counts",
           {{"offline", counts[0]}, {"silent", counts[1]}, {"gaps", counts[2]}, {"ok", counts[3]}}},
          {"boards", boards}};
}

}  // namespace fleet
