// tripline-fleet's bookkeeping, free of I/O: per-board totals from the reports that arrive,
// each report counted once however often the broker delivers it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "report_record.h"

namespace fleet {

struct BoardTotals {
  uint64_t last_seq = 0;   // highest seq taken
  int64_t total = 0;       // the board's running total in that report
  int64_t reports = 0;     // reports taken
  int64_t duplicates = 0;  // repeats dropped
  int64_t gaps = 0;        // seqs never seen (lost, or dropped by a full outbox)
  int64_t last_time_ms = 0;
};

class Fleet {
 public:
  enum class Outcome { taken, duplicate };
  // Reports of a board arrive in order (QoS 1 on one topic); a seq not above the last one taken
  // is a repeat after a reconnect.
  Outcome add(const protocol::ReportRecord& report);
  const std::map<std::string, BoardTotals>& boards() const { return boards_; }
  // {"boards":{"gate-3":{"seq":42,"total":317,...},...}}
  std::string totals_json() const;

 private:
  std::map<std::string, BoardTotals> boards_;
};

}  // namespace fleet
