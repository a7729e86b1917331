/*
 * Feeds every box list to two counters at the same line positions, tripline's rule and the
 * reference tracker, and sums both into the running window. add passes the tracker's output to
 * take, which turns track points into crossings; close_window stamps the sums, adds them to the
 * running totals and starts again from zero. Tracks and their sides live on across windows.
 */
#include "audit_window.h"

#include "command.h"

namespace audit {

Audit::Audit(std::string board, lines::TrackerSettings tracker)
    : board_(std::move(board)), tracker_(tracker) {}

bool Audit::counting() const {
  // tripline counts only while both lines are placed.
  return left_ && right_ && *left_ != protocol::kLineNotPlaced &&
         *right_ != protocol::kLineNotPlaced;
}

void Audit::set_lines(std::optional<int32_t> left, std::optional<int32_t> right) {
  // Callers may repeat the same positions often; without this return each repeat would wipe the
  // sides and lose crossings under way.
  if (left == left_ && right == right_) return;
  left_ = left;
  right_ = right;
  sides_.clear();
}

void Audit::take(const lines::TrackerOutput& out) {
  for (const lines::TrackPoint& p : out.points) {
    if (!counting()) continue;
    auto [at, added] = sides_.try_emplace(
        p.track, std::make_pair(lines::LineSide(*left_), lines::LineSide(*right_)));
    (void)added;
    // Outwards only, as the counter counts: leftwards over the left line, rightwards over the
    // right one.
    if (at->second.first.see(p.x) == lines::Direction::kLeftwards) ++window_.reference;
    if (at->second.second.see(p.x) == lines::Direction::kRightwards) ++window_.reference;
  }
  // Erased only after the points are taken, so a track's last points still count in the output
  // that ends it.
  for (uint64_t id : out.ended) sides_.erase(id);
}

void Audit::add(const protocol::BoxList& list, uint64_t lost_before, bool new_channel) {
  lines::TrackerOutput out;
  if (new_channel) {
    counter_.restart();
    // finish hands out what the tracker still held from the old channel; it is taken before the
    // first list of the new one comes in.
    tracker_.finish(&out);
    take(out);
    out = {};
  }
  ++window_.lists;
  window_.lost += lost_before;
  // Lines not known are taken as not placed: nothing is counted.
  const int32_t left = left_.value_or(protocol::kLineNotPlaced);
  const int32_t right = right_.value_or(protocol::kLineNotPlaced);
  window_.counter += counter_.add(list.values, left, right);
  tracker_.add(list.sequence, list.values, &out);
  take(out);
}

protocol::AuditRecord Audit::close_window(int64_t wall_ms, int64_t window_ms) {
  protocol::AuditRecord r = window_;
  r.board = board_;
  r.seq = ++seq_;
  r.time_ms = wall_ms;
  r.window_ms = window_ms;
  r.left = left_;
  r.right = right_;
  counter_total_ += r.counter;
  reference_total_ += r.reference;
  r.counter_total = counter_total_;
  r.reference_total = reference_total_;
  window_ = {};
  return r;
}

}  // namespace audit
