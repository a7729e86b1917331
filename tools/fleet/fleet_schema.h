// The tables and views tripline-fleet keeps in PostgreSQL, created and brought up to date by
// the sink itself: tripline_schema holds the version reached, and each step below it runs once,
// in one transaction, under an advisory lock so that sinks starting together do not race.
//
//   reports             one row per report, keyed by (board, seq)
//   crossings_per_hour  crossings (sum of count) and reports per board and hour (UTC)
//   board_last_report   each board's newest report and how long it has been silent
//   report_gaps         the seqs of each board that never arrived, as ranges
#pragma once

#include <string>
#include <vector>

namespace fleet {

// The SQL of each version, oldest first; version N is the Nth.
const std::vector<std::string>& schema_steps();
constexpr int schema_version() { return 1; }

}  // namespace fleet
