// The soak's pure parts: the random control commands and the verdict over the descriptor and
// memory samples. No I/O here, so all of it is tested as tables. The command grammar and the
// telemetry messages themselves are protocol/command.h and protocol/telemetry_message.h.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace soak {

// The counting lines the soak places before the first frame; every placement it sends later
// restates one of them in another spelling, so the expected crossings stay those of these lines.
constexpr int kLeftLine = 600;
constexpr int kRightLine = 1320;

struct Command {
  enum class Kind {
    kPlacement,  // restates a line: no change
    kCapture,    // one capture expected
    kJunk,       // must change nothing: near misses and random bytes
    kReset,      // connect and reset at once
  };
  Kind kind;
  std::string bytes;
};

// One random command; captures are share_captures of all (0 to 1).
Command random_command(std::mt19937_64& random, double share_captures);

struct Sample {
  double seconds;  // since tripline started
  long rss_kb;
  int fds;
};

struct Bounds {
  double warmup_seconds;
  long rss_growth_kb;
  int fd_growth;
};

struct Verdict {
  bool ok = true;
  std::vector<std::string> reasons;  // one line each, when not ok
  long baseline_rss_kb = 0, peak_rss_kb = 0, final_rss_kb = 0;
  int baseline_fds = 0, peak_fds = 0, final_fds = 0;
};

// Baseline: the first sample at or after the warm-up; final: the last sample. Growth beyond the
// bounds from baseline to final fails, and so does having no sample after the warm-up.
Verdict judge(const std::vector<Sample>& samples, const Bounds& bounds);

}  // namespace soak
