/*
 * Draws random control commands and judges whether memory and descriptors stayed within bounds.
 * random_command() rolls once for the kind, then draws the exact bytes with the small helpers
 * above it. Its randomness comes from the generator passed in, so one seed gives one sequence.
 * judge() works only on the samples handed to it, which have to be in time order.
 */
#include "soak_logic.h"

#include <algorithm>
#include <cstdio>

#include "command.h"

namespace soak {

namespace {

// from must not be empty, or size() - 1 wraps round. The result refers into from, so with a
// temporary vector it has to be used within the same expression, as random_command() does.
template <typename T>
const T& pick(std::mt19937_64& random, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

// Spellings of a value that strtol with base 0 reads as that value (modulo 2^32).
std::vector<std::string> spellings(int value) {
  char hex[16], octal[16];
  // 600 gives 0x258 here and 01130 in octal; the last entry of the list is 600 + 2^32 =
  // 4294967896, whose low 32 bits are 600 again.
  std::snprintf(hex, sizeof hex, "0x%x", value);
  std::snprintf(octal, sizeof octal, "0%o", value);
  return {std::to_string(value),
          "+" + std::to_string(value),
          " " + std::to_string(value),
          "\t" + std::to_string(value),
          hex,
          octal,
          std::to_string(int64_t(value) + (int64_t(1) << 32))};
}

std::string random_bytes(std::mt19937_64& random) {
  std::string bytes(std::uniform_int_distribution<std::size_t>(0, 2048)(random), '\0');
  for (char& c : bytes) c = char(random() & 0xff);
  return bytes;
}

}  // namespace

Command random_command(std::mt19937_64& random, double share_captures) {
  const double roll = std::uniform_real_distribution<double>(0, 1)(random);
  if (roll < share_captures) {
    const std::string capture = protocol::capture_command();
    const std::vector<std::string> captures{capture, "5" + capture, "-1" + capture, " 0" + capture};
    return {Command::Kind::kCapture, pick(random, captures)};
  }
  // Stretches what is left of the roll back to 0 to 1, so the shares below hold among the
  // non-captures. With share_captures 0.1 a roll of 0.55 gives 0.45 / 0.9 = 0.5, a near miss. A
  // share of 1 does not get here, as the roll stays below 1, so nothing is divided by zero.
  const double rest = (roll - share_captures) / (1 - share_captures);
  if (rest < 0.4) {
    const bool left = random() & 1;
    const int value = left ? kLeftLine : kRightLine;
    return {Command::Kind::kPlacement,
            pick(random, spellings(value)) +
                (left ? protocol::kLineLeftKeyword : protocol::kLineRightKeyword)};
  }
  if (rest < 0.95) {
    // Each is one byte or one rule away from a command, and must do nothing.
    static const std::vector<std::string> near_misses{"",
                                                      "x",
                                                      "capture\n",
                                                      "CAPTURE",
                                                      "0x1capture",
                                                      " lineleft",
                                                      "lineleft ",
                                                      "LINERIGHT",
                                                      "300 lineleft",
                                                      "300lineleft900lineright",
                                                      "300lineleft\n",
                                                      "capturecapture",
                                                      "1e3lineleft",
                                                      "--5lineleft",
                                                      "0x lineleft"};
    // Of the non-captures 40% are placements, 35% near misses, 20% random bytes and 5% resets.
    if (rest < 0.75) return {Command::Kind::kJunk, pick(random, near_misses)};
    return {Command::Kind::kJunk, random_bytes(random)};
  }
  return {Command::Kind::kReset, ""};
}

Verdict judge(const std::vector<Sample>& samples, const Bounds& bounds) {
  Verdict v;
  const auto baseline = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) {
    return s.seconds >= bounds.warmup_seconds;
  });
  // Returns with the memory and descriptor figures still 0, since there is no baseline to compare
  // with.
  if (baseline == samples.end()) {
    v.ok = false;
    v.reasons.push_back("no sample after the warm-up of " +
                        std::to_string(int(bounds.warmup_seconds)) +
                        " s: run longer than the warm-up");
    return v;
  }
  v.baseline_rss_kb = baseline->rss_kb;
  v.baseline_fds = baseline->fds;
  // The peaks cover the warm-up too; they are recorded but not held against the bounds.
  for (const Sample& s : samples) {
    v.peak_rss_kb = std::max(v.peak_rss_kb, s.rss_kb);
    v.peak_fds = std::max(v.peak_fds, s.fds);
  }
  v.final_rss_kb = samples.back().rss_kb;
  v.final_fds = samples.back().fds;
  // Growth equal to the bound still passes: from 50000 kB with a bound of 32768, 82768 passes and
  // 82769 fails. Shrinking gives a negative difference and passes.
  if (v.final_rss_kb - v.baseline_rss_kb > bounds.rss_growth_kb) {
    v.ok = false;
    v.reasons.push_back("resident memory grew from " + std::to_string(v.baseline_rss_kb) +
                        " kB to " + std::to_string(v.final_rss_kb) +
                        " kB after the warm-up (bound " + std::to_string(bounds.rss_growth_kb) +
                        " kB)");
  }
  if (v.final_fds - v.baseline_fds > bounds.fd_growth) {
    v.ok = false;
    v.reasons.push_back("descriptors grew from " + std::to_string(v.baseline_fds) + " to " +
                        std::to_string(v.final_fds) + " after the warm-up (bound " +
                        std::to_string(bounds.fd_growth) + ")");
  }
  return v;
}

}  // namespace soak
