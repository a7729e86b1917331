// tripline-fleet's bookkeeping, free of I/O: per-board totals from the reports that arrive, each
// report counted once however often the broker delivers it, and the seqs that never came kept as
// ranges, so that a late one fills its gap and a restart (from the state's JSON) forgets neither.
//
// The state, and the totals written to --output, as JSON:
//   {"version":1,"boards":{"gate-3":{"seq":42,"total":317,"reports":40,"duplicates":2,
//    "gaps":2,"missing":[[31,32]],"last_time_ms":1797627062123}}}
// seq is the highest seq taken, gaps the number of seqs below it never taken, missing their
// ranges (the newest kMaxMissingRanges; older ones stay counted in gaps but can no longer fill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report_record.h"

namespace fleet {

constexpr std::size_t kMaxMissingRanges = 1000;

struct Range {
  uint64_t first = 0, last = 0;
  bool operator==(const Range& o) const { return first == o.first && last == o.last; }
};

struct BoardTotals {
  uint64_t last_seq = 0;   // highest seq taken
  int64_t total = 0;       // the board's running total in that report
  int64_t reports = 0;     // reports taken
  int64_t duplicates = 0;  // repeats dropped
  int64_t gaps = 0;        // seqs below last_seq never taken (lost, or dropped by a full outbox)
  std::vector<Range> missing;  // those seqs, oldest first
  int64_t last_time_ms = 0;
};

class Fleet {
 public:
  enum class Outcome { taken, filled, duplicate };
  struct Added {
    Outcome outcome = Outcome::taken;
    std::optional<Range> gap;  // the seqs this report showed missing
  };
  // A seq above the board's last is taken (the seqs between become a gap), one inside a gap
  // fills it, anything else is a repeat.
  Added add(const protocol::ReportRecord& report);
  const std::map<std::string, BoardTotals>& boards() const { return boards_; }
  std::string state_json() const;
  // The state of state_json; none, with *error, when the text is not one.
  static std::optional<Fleet> from_state_json(const std::string& text, std::string* error);

 private:
  std::map<std::string, BoardTotals> boards_;
};

// "31-60,70" for a summary line.
std::string ranges_text(const std::vector<Range>& ranges);

}  // namespace fleet
