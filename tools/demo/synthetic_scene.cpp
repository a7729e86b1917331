#include "synthetic_scene.h"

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

}  // namespace demo
