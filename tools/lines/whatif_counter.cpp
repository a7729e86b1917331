#include "whatif_counter.h"

#include <mutex>

#include "tracker.h"

namespace lines {

namespace {

constexpr int32_t kWidth = kLineNotPlaced;  // the picture is 1920 wide: its right edge
constexpr int32_t kHeight = 1080;

// The system's counter is one module-wide state.
std::mutex counter_lock;

void clear_counter() {
  points_curr.clear();
  points_last.clear();
  points_lastlast.clear();
  dax_telemetry_count = 0;
}

bool in_picture(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  auto within = [](int32_t v, int32_t hi) { return v >= 0 && v <= hi; };
  return within(x1, kWidth) && within(x2, kWidth) && within(y1, kHeight) && within(y2, kHeight);
}

// Applies the system's counter from one saved state: each probe puts the state back, places the
// lines and makes the call; every probe leaves the same state after it.
class Probe {
 public:
  void save() {
    last_ = points_last;
    lastlast_ = points_lastlast;
    made_ = false;
  }
  bool counts(Centre c, int32_t left, int32_t right) {
    points_last = last_;
    points_lastlast = lastlast_;
    line_left.store(left, std::memory_order_relaxed);
    line_right.store(right, std::memory_order_relaxed);
    dax_telemetry_count = 0;
    track(c.x, c.y);
    made_ = true;
    return dax_telemetry_count > 0;
  }
  bool made() const { return made_; }

 private:
  std::vector<Point_t> last_, lastlast_;
  bool made_ = false;
};

// Lines at 0 count nothing: no centre lies left of 0, so no move ends or starts there.
constexpr int32_t kSilent = 0;

// The centres of one list's whole boxes of the picture; *outside counts the others.
void add_centres(const std::vector<int32_t>& v, std::vector<Centre>* centres,
                 std::size_t* outside) {
  for (std::size_t i = 0; i + 4 <= v.size(); i += 4) {
    if (!in_picture(v[i], v[i + 1], v[i + 2], v[i + 3])) {
      ++*outside;
      continue;
    }
    centres->push_back({(v[i] + v[i + 2]) / 2, (v[i + 1] + v[i + 3]) / 2});
  }
}

}  // namespace

CounterInput counter_input(const protocol::BoxRecord& record) {
  CounterInput input;
  for (const protocol::RecordedList& r : record.lists) {
    if (r.new_channel && !input.centres.empty()) input.restarts.push_back(input.centres.size());
    input.lost += r.lost_before;
    add_centres(r.list.values, &input.centres, &input.outside);
  }
  return input;
}

LiveCounter::LiveCounter() : hold_(counter_lock) { clear_counter(); }

LiveCounter::~LiveCounter() {
  clear_counter();
  line_left.store(kLineNotPlaced);
  line_right.store(kLineNotPlaced);
}

void LiveCounter::restart() { clear_counter(); }

int64_t LiveCounter::add(const std::vector<int32_t>& values, int32_t left, int32_t right) {
  std::vector<Centre> centres;
  std::size_t outside = 0;
  add_centres(values, &centres, &outside);
  line_left.store(left, std::memory_order_relaxed);
  line_right.store(right, std::memory_order_relaxed);
  dax_telemetry_count = 0;
  for (const Centre& c : centres) track(c.x, c.y);
  const int64_t counted = dax_telemetry_count;
  dax_telemetry_count = 0;
  return counted;
}

int64_t replay_count(const CounterInput& input, int32_t left, int32_t right) {
  std::lock_guard<std::mutex> lock(counter_lock);
  clear_counter();
  line_left.store(left);
  line_right.store(right);
  int64_t count = 0;
  std::size_t restart = 0;
  for (std::size_t i = 0; i < input.centres.size(); ++i) {
    if (restart < input.restarts.size() && input.restarts[restart] == i) {
      ++restart;
      count += dax_telemetry_count;
      clear_counter();
    }
    track(input.centres[i].x, input.centres[i].y);
  }
  count += dax_telemetry_count;
  clear_counter();
  line_left.store(kLineNotPlaced);
  line_right.store(kLineNotPlaced);
  return count;
}

std::vector<int32_t> candidate_positions(int32_t step) {
  std::vector<int32_t> positions;
  if (step <= 0) return positions;
  for (int32_t p = 0; p < kLineNotPlaced; p += step) positions.push_back(p);
  return positions;
}

Sweep sweep(const CounterInput& input, int32_t step) {
  Sweep out;
  out.positions = candidate_positions(step);
  const std::size_t n = out.positions.size();
  out.left.assign(n, 0);
  out.right.assign(n, 0);
  if (n == 0) return out;
  // Counts start and stop along the grid: +1 where a call's run begins, -1 after it ends.
  std::vector<int64_t> left_steps(n + 1, 0), right_steps(n + 1, 0);
  const auto& at = out.positions;

  std::lock_guard<std::mutex> lock(counter_lock);
  clear_counter();
  Probe probe;
  std::size_t restart = 0;
  for (std::size_t i = 0; i < input.centres.size(); ++i) {
    if (restart < input.restarts.size() && input.restarts[restart] == i) {
      ++restart;
      clear_counter();
    }
    const Centre c = input.centres[i];
    probe.save();
    // Rightwards: the run, if any, ends at the last position below x.
    if (c.x > 0) {
      const std::size_t last = std::min(n - 1, std::size_t((c.x - 1) / step));
      if (probe.counts(c, kSilent, at[last])) {
        std::size_t lo = 0, hi = last;  // the run's first position is in [lo, hi]
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (probe.counts(c, kSilent, at[mid]))
            hi = mid;
          else
            lo = mid + 1;
        }
        ++right_steps[lo];
        --right_steps[last + 1];
      }
    }
    // Leftwards: the run, if any, starts at the first position above x.
    const std::size_t first = std::size_t(c.x / step) + 1;
    if (first < n && probe.counts(c, at[first], kSilent)) {
      std::size_t lo = first, hi = n - 1;  // the run's last position is in [lo, hi]
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (probe.counts(c, at[mid], kSilent))
          lo = mid;
        else
          hi = mid - 1;
      }
      ++left_steps[first];
      --left_steps[lo + 1];
    }
    // Every call moves the state on, whether or not a position was asked.
    if (!probe.made()) probe.counts(c, kSilent, kSilent);
  }
  clear_counter();
  line_left.store(kLineNotPlaced);
  line_right.store(kLineNotPlaced);
  int64_t l = 0, r = 0;
  for (std::size_t k = 0; k < n; ++k) {
    out.left[k] = l += left_steps[k];
    out.right[k] = r += right_steps[k];
  }
  return out;
}

}  // namespace lines
