/*
 * Makes the text shown at the end of a run. format_summary writes a filled Summary as indented
 * lines and leaves out those whose field is empty, while detector_speed picks one line for its
 * note out of tripline's log.
 */
#include "summary.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "detector_speed.h"

namespace demo {

std::string format_summary(const Summary& s) {
  std::ostringstream out;
  out << "\nsummary (" << s.mode << ")\n";
  out << "  frames read by tripline: " << (s.frames >= 0 ? std::to_string(s.frames) : "unknown")
      << "\n";
  out << "  lines: left " << s.left << ", right " << s.right << "\n";
  out << "  crossings seen: " << s.crossings_seen << " in " << s.reports << " report"
      << (s.reports == 1 ? "" : "s") << "\n";
  // This tests whether a number was set, not its value, so an expected count of 0 is still
  // printed.
  if (s.crossings_expected)
    out << "  crossings expected from the scene: " << *s.crossings_expected << "\n";
  if (!s.last_window_reported)
    out << "  (stopped inside a report window: crossings of its last seconds were not reported)\n";
  out << "  captures written: " << s.captures << "\n";
  if (!s.note.empty()) out << "  " << s.note << "\n";
  out << "  files in " << s.out_dir << ":\n";
  if (!s.annotated.empty())
    out << "    " << s.annotated << "  last published boxes and the lines\n";
  if (!s.reports_file.empty()) out << "    " << s.reports_file << "  the reports\n";
  if (!s.log.empty()) out << "    " << s.log << "  tripline's log\n";
  return out.str();
}

std::string detector_speed(const std::string& log_path) {
  std::ifstream log(log_path);
  std::string last;
  for (std::string line; std::getline(log, line);) {
    const auto speed = protocol::parse_detector_speed_line(line);
    if (!speed) continue;
    char text[96];
    // The backend's name is cut at 31 characters to fit the buffer. The closing line break and two
    // spaces indent whatever note text follows, as format_summary indents only the note's start.
    std::snprintf(text, sizeof text, "nn detector: %.1f frames per second (%.31s backend)\n  ",
                  speed->fps, speed->backend.c_str());
    last = text;
  }
  return last;
}

}  // namespace demo
