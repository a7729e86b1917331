// The live audit's logic, free of I/O: box lists in, one record per window out. Beside
// tripline's counter (its own rule, replayed on the same lists at the same lines: what tripline
// counted), the reference tracker finds the crossings of the same lines, so each window says how
// much the counter missed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "audit_record.h"
#include "box_channel.h"
#include "reference_tracker.h"
#include "track_crossings.h"
#include "whatif_counter.h"

namespace audit {

class Audit {
 public:
  explicit Audit(std::string board, lines::TrackerSettings tracker = {});

  // The lines in force from the next list on; none: not known, and nothing is counted. Moving
  // a line starts every track's side over: a track counts once it is clearly on one side.
  void set_lines(std::optional<int32_t> left, std::optional<int32_t> right);
  // lost_before: lists missed just before this one; new_channel: tripline started anew.
  void add(const protocol::BoxList& list, uint64_t lost_before, bool new_channel);
  // The window that ends now, and a new one begun.
  protocol::AuditRecord close_window(int64_t wall_ms, int64_t window_ms);

 private:
  bool counting() const;
  void take(const lines::TrackerOutput& out);

  const std::string board_;
  lines::LiveCounter counter_;
  lines::ReferenceTracker tracker_;
  std::optional<int32_t> left_, right_;
  // Each confirmed track's side of the left and of the right line.
  std::unordered_map<uint64_t, std::pair<lines::LineSide, lines::LineSide>> sides_;
  protocol::AuditRecord window_;
  int64_t counter_total_ = 0, reference_total_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace audit
