// What the fleet page shows of each board, free of I/O: its status (the retained "online" or
// "offline" that its receiver keeps on tripline/<board>/status, the broker's last will included),
// when its newest report was stamped, the crossings of its reports of today, and its gaps; and
// the boards in pages, sorted by trouble first:
//   offline, then silent (no report for longer than silent_after_ms), then with gaps, then the
//   rest; within a class the longest silent first, then by name.
// The clock and the calendar come from the caller: now_ms is Unix milliseconds, a day is a
// number that the caller derives from a time (its local date), so the tables can set both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet_logic.h"

namespace fleet {

enum class BoardStatus { unknown, online, offline };
// "online"/"offline"; unknown for anything else (an empty payload: the retained status cleared).
BoardStatus parse_status(const std::string& payload);
const char* status_name(BoardStatus status);

enum class Trouble { offline = 0, silent = 1, gaps = 2, ok = 3 };
const char* trouble_name(Trouble trouble);

struct BoardView {
  BoardStatus status = BoardStatus::unknown;
  int64_t last_time_ms = 0;  // stamp of the newest report, 0: none yet
  uint64_t seq = 0;
  int64_t total = 0;  // the board's running total
  int64_t gaps = 0;   // reports missing now (a late one that fills a gap takes one off)
  int64_t today = 0;  // sum of count over the reports stamped on today_day
  int64_t today_day = 0;
};

enum class SortBy { trouble, name };
// "trouble" (also ""), "name"; none for anything else.
std::optional<SortBy> parse_sort(const std::string& text);

struct PageQuery {
  std::size_t offset = 0;
  std::size_t limit = 100;
  SortBy sort = SortBy::trouble;
};
constexpr std::size_t kMaxPageLimit = 500;
// offset and limit as texts from a query ("" for absent); none, with *error, when out of range.
std::optional<PageQuery> parse_page_query(const std::string& offset, const std::string& limit,
                                          const std::string& sort, std::string* error);

class PageState {
 public:
  explicit PageState(int64_t silent_after_ms) : silent_after_ms_(silent_after_ms) {}
  // The boards a kept state already knows, without today's counts (not kept).
  void seed(const Fleet& fleet);
  // unknown for a board not seen yet adds none.
  void set_status(const std::string& board, BoardStatus status);
  // After fleet.add(report) said outcome (duplicates change nothing); totals is the board's entry
  // in the fleet after it; day is the day of report.time_ms.
  void add_report(const protocol::ReportRecord& report, Fleet::Outcome outcome,
                  const BoardTotals& totals, int64_t day);

  Trouble trouble(const BoardView& b, int64_t now_ms) const;
  // One page: {"now_ms","offset","limit","sort","boards_total","counts":{"offline":N,...},
  //  "boards":[{"name","status","trouble","age_ms" (null: no report yet),"today","gaps",
  //             "seq","total"}]}. today counts only when the board's day is today.
  nlohmann::json page(const PageQuery& query, int64_t now_ms, int64_t today) const;
  const std::map<std::string, BoardView>& boards() const { return boards_; }

 private:
  int64_t silent_after_ms_;
  std::map<std::string, BoardView> boards_;
};

}  // namespace fleet
