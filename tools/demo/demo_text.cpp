#include "demo_text.h"

#include "log_line.h"

#include <cstdio>
#include <sstream>

namespace demo {

namespace {
constexpr int kSpeed = 12;     // pixels per frame, about a walk at 25 frames per second
constexpr int kPhase = 6;      // centres sit at 6 mod 12, the lines at 0 mod 12
constexpr int kStartX = -42;   // just outside the left edge (an 80 px wide object)
constexpr int kEndX = 1962;    // just outside the right edge
constexpr int kSpacing = 200;  // frames between two objects on one lane
static_assert(kStartX % kSpeed == kPhase - kSpeed && kEndX % kSpeed == kPhase, "centre phase");
static_assert(kSyntheticLeft % kSpeed == 0 && kSyntheticRight % kSpeed == 0, "line phase");
}  // namespace

std::string synthetic_scene(long frames) {
  std::ostringstream out;
  out << "# " << frames << " frames; tripline-demo writes this scene for --synthetic\n"
      << "background 16\nnoise 2\nseed 7\nwrap off\n";
  for (long k = 0;; ++k) {
    const long right_start = k * kSpacing;
    const long left_start = right_start + kSpacing / 2;
    bool any = false;
    // x at frame 0 such that the object is at the edge when its walk starts.
    if (right_start < frames) {
      out << "object " << kStartX - kSpeed * right_start << " " << 380 + (k % 3) * 20 << " "
          << kSpeed << " 0 80 200 " << 200 + (k % 4) * 10 << "\n";
      any = true;
    }
    if (left_start < frames) {
      out << "object " << kEndX + kSpeed * left_start << " " << 780 - (k % 3) * 20 << " " << -kSpeed
          << " 0 90 210 " << 230 - (k % 4) * 10 << "\n";
      any = true;
    }
    if (!any) break;
  }
  return out.str();
}

std::vector<int> last_published_boxes(std::istream& log) {
  std::vector<int> last, current;
  for (std::string line; std::getline(log, line);) {
    const auto box = protocol::parse_dec_line(line);
    if (!box) continue;
    if (box->index == 0) current.clear();
    current.insert(current.end(), {box->x1, box->y1, box->x2, box->y2});
    last = current;
  }
  return last;
}

std::string format_summary(const Summary& s) {
  std::ostringstream out;
  out << "\nsummary (" << s.mode << ")\n";
  out << "  frames read by tripline: " << (s.frames >= 0 ? std::to_string(s.frames) : "unknown")
      << "\n";
  out << "  lines: left " << s.left << ", right " << s.right << "\n";
  out << "  crossings seen: " << s.crossings_seen << " in " << s.reports << " report"
      << (s.reports == 1 ? "" : "s") << "\n";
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

}  // namespace demo
