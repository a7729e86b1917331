/*
 * Compares two counts of one record at many line positions and picks the best. advise replays the
 * record through the counter with sweep, follows the same boxes with the reference tracker, and
 * samples both at the positions sweep returned, so each table row compares like with like. suggest
 * scores the rates with rate_quality and so has to run once both tables are filled. advice_text
 * and advice_json only format the finished Advice.
 */
#include "line_advice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "track_crossings.h"
#include "whatif_counter.h"

namespace lines {

namespace {

// The vectors run in parallel, so counter and reference need an entry for every position. The rate
// stays empty where the reference is 0, which avoids the division and keeps 'nothing to compare'
// apart from a rate of 0.
std::vector<PositionRow> rows(const std::vector<int32_t>& positions,
                              const std::vector<int64_t>& counter,
                              const std::vector<int64_t>& reference) {
  std::vector<PositionRow> out(positions.size());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    out[k] = {positions[k], counter[k], reference[k], std::nullopt};
    if (reference[k] > 0) out[k].rate = double(counter[k]) / double(reference[k]);
  }
  return out;
}

std::optional<double> usable(const PositionRow& row, int64_t enough) {
  // The rate is tested as well because an enough of 0 lets through rows whose reference is 0, and
  // those have none.
  if (row.reference < enough || !row.rate) return std::nullopt;
  return rate_quality(*row.rate);
}

// The best pair with the left line left of the right one; a line with no usable position gets
// none, and the other line's best alone.
void suggest(Advice& a, int64_t enough) {
  std::optional<double> best;
  for (const PositionRow& l : a.left) {
    const auto ql = usable(l, enough);
    if (!ql) continue;
    for (const PositionRow& r : a.right) {
      if (r.position <= l.position) continue;
      const auto qr = usable(r, enough);
      // Pairs compete on the sum of their qualities: 0.9 + 0.8 beats 1.0 + 0.6. An equal sum does
      // not replace the pair found first.
      if (qr && (!best || *ql + *qr > *best)) {
        best = *ql + *qr;
        a.suggested_left = l.position;
        a.suggested_right = r.position;
      }
    }
  }
  if (best) return;
  auto best_of = [&](const std::vector<PositionRow>& rows_of) -> std::optional<int32_t> {
    std::optional<int32_t> at;
    // Below every quality, so that a usable row of quality 0 is still chosen over none.
    double q = -1;
    for (const PositionRow& row : rows_of)
      if (const auto qr = usable(row, enough); qr && *qr > q) {
        q = *qr;
        at = row.position;
      }
    return at;
  };
  a.suggested_left = best_of(a.left);
  a.suggested_right = best_of(a.right);
}

std::string rate_text(const std::optional<double>& rate) {
  if (!rate) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%", *rate * 100);
  return text;
}

std::string position_text(const std::optional<int32_t>& p) {
  return p ? std::to_string(*p) : "none";
}

nlohmann::json position_json(const std::optional<int32_t>& p) {
  return p ? nlohmann::json(*p) : nlohmann::json(nullptr);
}

}  // namespace

// Scores over- and undercounting by the same factor alike: rates of 0.8 and 1.25 both give 0.8.
// The test for 0 comes first because of the division.
double rate_quality(double rate) {
  if (rate <= 0) return 0;
  return std::min(rate, 1 / rate);
}

Advice advise(const protocol::BoxRecord& record, const AdviceOptions& options) {
  Advice a;
  a.lists = record.lists.size();
  // front and back are undefined on an empty vector; a record without lists keeps both times at 0
  // and so a span of 0 seconds.
  if (!record.lists.empty()) {
    a.first_ms = record.lists.front().list.ms;
    a.last_ms = record.lists.back().list.ms;
  }
  a.left_at = options.left;
  a.right_at = options.right;
  // Each line is filled in by itself, so a left position from the options can stand beside a right
  // one from the record's last note.
  if (!record.lines.empty()) {
    if (!a.left_at) a.left_at = record.lines.back().left;
    if (!a.right_at) a.right_at = record.lines.back().right;
  }
  const CounterInput input = counter_input(record);
  a.lost = input.lost;
  a.outside = input.outside;
  const Sweep counted = sweep(input, options.step);
  const TrackPaths paths = track_paths(record, options.tracker);
  // Takes the positions from the sweep instead of working them out from the step again, so that
  // index k means the same position in both results.
  const ReferenceCounts found = reference_counts(paths, counted.positions);
  a.left = rows(counted.positions, counted.left, found.leftwards);
  a.right = rows(counted.positions, counted.right, found.rightwards);
  // The positions in force need not be among the table's, so both counts are worked out afresh for
  // them. The reference adds the leftward crossings of the left line to the rightward ones of the
  // right line.
  if (a.left_at && a.right_at) {
    a.counter_at = replay_count(input, *a.left_at, *a.right_at);
    a.reference_at = reference_counts(paths, {*a.left_at}).leftwards[0] +
                     reference_counts(paths, {*a.right_at}).rightwards[0];
  }
  suggest(a, options.enough_tracks);
  return a;
}

std::string advice_text(const Advice& a) {
  std::string out;
  char line[160];
  std::snprintf(line, sizeof line, "%zu lists over %.0f s of the board's clock", a.lists,
                double(a.last_ms - a.first_ms) / 1000.0);
  out += line;
  if (a.lost > 0) out += ", " + std::to_string(a.lost) + " lists lost by the recorder";
  if (a.outside > 0) out += ", " + std::to_string(a.outside) + " boxes outside the picture";
  out += "\n";
  if (a.left_at && a.right_at)
    out += "at left=" + std::to_string(*a.left_at) + " right=" + std::to_string(*a.right_at) +
           ": counter " + std::to_string(a.counter_at) + ", reference " +
           std::to_string(a.reference_at) + "\n";
  out += "suggested: left=" + position_text(a.suggested_left) +
         " right=" + position_text(a.suggested_right) + "\n";
  std::snprintf(line, sizeof line, "%8s  %28s  %28s\n", "", "left line (leftwards)",
                "right line (rightwards)");
  out += line;
  std::snprintf(line, sizeof line, "%8s  %8s %9s %9s  %8s %9s %9s\n", "position", "counter",
                "reference", "rate", "counter", "reference", "rate");
  out += line;
  // Both tables were built from the same positions, so one index serves both and the left row's
  // position labels the whole line.
  for (std::size_t k = 0; k < a.left.size(); ++k) {
    const PositionRow& l = a.left[k];
    const PositionRow& r = a.right[k];
    // The casts are there because int64_t is long on some platforms, which %lld does not match.
    std::snprintf(line, sizeof line, "%8d  %8lld %9lld %9s  %8lld %9lld %9s\n", l.position,
                  (long long)l.counter, (long long)l.reference, rate_text(l.rate).c_str(),
                  (long long)r.counter, (long long)r.reference, rate_text(r.rate).c_str());
    out += line;
  }
  return out;
}

nlohmann::json advice_json(const Advice& a) {
  auto table = [](const std::vector<PositionRow>& rows_of) {
    // Starts as an array so that a table without rows comes out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const PositionRow& r : rows_of)
      out.push_back({{"position", r.position},
                     {"counter", r.counter},
                     {"reference", r.reference},
                     {"rate", r.rate ? nlohmann::json(*r.rate) : nlohmann::json(nullptr)}});
    return out;
  };
  nlohmann::json out;
  out["lists"] = a.lists;
  out["lost"] = a.lost;
  out["outside"] = a.outside;
  out["seconds"] = double(a.last_ms - a.first_ms) / 1000.0;
  out["at"] = {{"left", position_json(a.left_at)}, {"right", position_json(a.right_at)}};
  // These two keys exist only when both positions are known, whereas left and right are always
  // there and null when unknown; a reader has to test for the keys.
  if (a.left_at && a.right_at) {
    out["at"]["counter"] = a.counter_at;
    out["at"]["reference"] = a.reference_at;
  }
  out["suggested"] = {{"left", position_json(a.suggested_left)},
                      {"right", position_json(a.suggested_right)}};
  out["left"] = table(a.left);
  out["right"] = table(a.right);
  return out;
}

}  // namespace lines
