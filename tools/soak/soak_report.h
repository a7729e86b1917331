// What the soak says at its end: the summary on standard output and, when asked, the same as
// JSON; and the cleaner that keeps an hours-long soak from filling the disk with captures.
#pragma once

#include <string>

#include "report_receiver.h"
#include "soak_logic.h"

namespace soak {

struct Outcome {
  double seconds = 0;
  Verdict verdict;
  uint64_t frames = 0;
  ReportReceiver::Totals telemetry;
  int crossings_expected = 0;
  int sent[4] = {0, 0, 0, 0};  // by Command::Kind
  int undelivered = 0, captures_written = 0;
  int commands() const { return sent[0] + sent[1] + sent[2] + sent[3]; }
};

struct ReportBounds {
  long rss_growth_mb;
  int fd_growth;
  double warmup;
  std::string logs_dir;  // "" when the logs are not kept
};

void print_outcome(const Outcome& o, const ReportBounds& bounds);
// Whole or not at all; throws std::runtime_error when it cannot be written.
void write_outcome_json(const Outcome& o, const std::string& path);

// Counts the finished captures in dir and removes them.
int take_captures(const std::string& dir);

}  // namespace soak
