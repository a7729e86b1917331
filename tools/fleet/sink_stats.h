// What the PostgreSQL sink has done, for its Prometheus metrics (sink_metrics.h).
#pragma once

#include <array>
#include <cstdint>

namespace fleet {

// Upper bounds (seconds) of the commit latency histogram's buckets; +Inf comes after them.
constexpr std::array<double, 11> kCommitBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1,    2.5};

struct SinkStats {
  uint64_t rows_written = 0;      // rows that a commit added
  uint64_t rows_present = 0;      // rows a commit found there already (a delivery repeated)
  uint64_t batches = 0;           // transactions committed
  uint64_t batch_failures = 0;    // transactions that failed and were tried again
  uint64_t messages_refused = 0;  // messages that were no report of a valid board
  std::array<uint64_t, kCommitBuckets.size()> commit_buckets{};  // not cumulative
  uint64_t commits_slower = 0;                                   // above the last bucket
  double commit_seconds_sum = 0;
  // From the newest report's time stamp to its commit, in the last batch.
  double lag_seconds = 0;
  uint64_t pending_rows = 0;  // taken, not yet committed (their PUBACKs wait)
  bool database_up = false;
  bool broker_connected = false;

  void add_commit(double seconds);
};

}  // namespace fleet
