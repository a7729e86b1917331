// The demo's plain logic, free of processes and files: the synthetic scene it plays, the boxes it
// finds in tripline's log, and the summary it prints.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace demo {

// Line positions of the synthetic scene. Every true centre there stays at least 6 px from both.
constexpr int kSyntheticLeft = 600;
constexpr int kSyntheticRight = 1320;
// Where people cross in the sample video once it is scaled to 1920 x 1080: the plaza's path runs
// across the whole picture, and these lines cut it in thirds.
constexpr int kVideoLeft = 640;
constexpr int kVideoRight = 1280;

// A scene of `frames` frames: people-sized objects crossing the whole picture, rightwards on an
// upper lane and leftwards on a lower one, at most one per lane at a time, so the counter's
// two-centre memory can follow both. Objects start their walks until `frames`; a run that stops
// there leaves the last ones in the picture, where the annotated capture shows them.
std::string synthetic_scene(long frames);

// The boxes of the last frame that tripline published, flat as x1, y1, x2, y2, read from its log:
// a frame's boxes are logged with the indices 0, 1, 2, ... just before it is published (the
// lines are read with protocol::parse_dec_line).
std::vector<int> last_published_boxes(std::istream& log);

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

}  // namespace demo
