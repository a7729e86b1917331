// The summary that tripline-demo prints at the end of a run.
#pragma once

#include <optional>
#include <string>

namespace demo {

struct Summary {
  std::string mode;         // "video vtest.avi, nn detector" or "synthetic scene, motion detector"
  long frames = -1;         // frames tripline read; -1 when unknown
  int reports = 0;          // reports the receiver printed
  long crossings_seen = 0;  // their counts added up
  std::optional<long> crossings_expected;  // synthetic scene only
  bool last_window_reported = true;        // false when the run stopped inside a report window
  int captures = 0;
  std::string out_dir, annotated, log, reports_file;
  int left = 0, right = 0;
  std::string note;  // one more line for the reader, or ""
};
std::string format_summary(const Summary& s);

// The nn detector's last speed line in tripline's log (protocol/detector_speed.h) as a line of
// the summary's note, or "" when it wrote none.
std::string detector_speed(const std::string& log_path);

}  // namespace demo
