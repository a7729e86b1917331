// The reference tracker against synthetic scenes whose truth is known: at least 98 % of the true
// crossings found and at most 1 % of its crossings false, over lines across the whole picture,
// with a detector that jitters and now and then misses a box.
#include <gtest/gtest.h>

#include <cstdio>

#include "scene.h"
#include "track_crossings.h"
#include "walks.h"

namespace {

using walks::Leg;
using walks::Walker;

struct Score {
  int truth = 0, found = 0, reported = 0, false_ones = 0;
};

// Each true crossing is matched to at most one of the tracker's, same line and direction, within
// a second at 25 fps; the tracker's left unmatched are false.
Score score(const walks::Truth& truth, const lines::TrackPaths& paths) {
  Score s;
  for (int x = 100; x <= 1820; x += 40) {
    const auto real = walks::true_crossings(truth, x);
    std::vector<lines::Crossing> seen;
    for (const auto& path : paths)
      for (const auto& c : lines::path_crossings(path, x)) seen.push_back(c);
    std::vector<bool> used(seen.size(), false);
    for (const auto& t : real) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        const bool rightwards = seen[i].direction == lines::Direction::kRightwards;
        const long apart = long(seen[i].sequence) - 1 - t.frame;
        if (used[i] || rightwards != t.rightwards || apart < -25 || apart > 25) continue;
        used[i] = true;
        ++s.found;
        break;
      }
    }
    s.truth += int(real.size());
    s.reported += int(seen.size());
  }
  s.false_ones = s.reported - s.found;
  return s;
}

Walker across(int start, double y, double speed, int width = 80, int height = 200) {
  const double from = speed > 0 ? -60.0 : 1980.0;
  return Walker{start, from, y, width, height, {{speed, 0, int(2100 / std::abs(speed))}}};
}

struct SceneCase {
  const char* name;
  walks::Truth truth;
};

std::vector<SceneCase> scenes() {
  std::vector<SceneCase> cases;
  // Both ways, one after another and overlapping in time, on different rows.
  cases.push_back({"both ways", walks::walkers_truth({across(0, 300, 4), across(100, 700, -5),
                                                      across(250, 500, 7), across(400, 350, -3.5),
                                                      across(600, 800, 6), across(650, 450, -8)},
                                                     1300)});
  // Pairs that meet head-on a few pixels apart: their boxes overlap as they pass.
  cases.push_back({"close passes", walks::walkers_truth({across(0, 400, 5), across(0, 430, -5),
                                                         across(150, 700, 4), across(150, 690, -6),
                                                         across(400, 500, 7), across(420, 520, -7),
                                                         across(500, 300, 3), across(520, 310, -4)},
                                                        1100)});
  // Walk, stop (some on the lines looked at, every 40 px), walk on; one turns back.
  std::vector<Walker> stops;
  stops.push_back({0, -40, 300, 80, 200, {{5, 0, 140}, {0, 0, 60}, {5, 0, 300}}});
  stops.push_back({30, 1960, 600, 70, 180, {{-4, 0, 230}, {0, 0, 80}, {-4, 0, 300}}});
  stops.push_back({60, -40, 800, 90, 210, {{6, 0, 150}, {0, 0, 40}, {-6, 0, 200}}});
  stops.push_back({90, 1960, 450, 80, 200, {{-5, 0, 100}, {0.3, 0.2, 50}, {-5, 0, 330}}});
  cases.push_back({"objects that stop", walks::walkers_truth(stops, 700)});
  // Several at once, in rows and at walking speeds, with some slanted.
  std::vector<Walker> several;
  for (int i = 0; i < 5; ++i)
    several.push_back({i * 20,
                       i % 2 ? 1960.0 : -40.0,
                       200.0 + i * 160,
                       70 + 5 * i,
                       190,
                       {{(i % 2 ? -1 : 1) * (3.0 + i), (i - 2) * 0.3, 700}}});
  cases.push_back({"several at once", walks::walkers_truth(several, 800)});
  // A crowd of ten, all in view at once, wrapping round the picture.
  cases.push_back({"crowd of ten", walks::scene_truth(framesource::random_scene(7, 10), 1500)});
  return cases;
}

TEST(ReferenceTracker, FindsTheTrueCrossingsOfSyntheticScenes) {
  Score all;
  for (const SceneCase& c : scenes()) {
    SCOPED_TRACE(c.name);
    const auto record = walks::detected(c.truth, 2, 30, 11);
    const Score s = score(c.truth, lines::track_paths(record));
    ASSERT_GT(s.truth, 0);
    std::printf("%-18s true %5d found %5d (%.1f %%) false %3d of %5d (%.2f %%)\n", c.name, s.truth,
                s.found, 100.0 * s.found / s.truth, s.false_ones, s.reported,
                s.reported ? 100.0 * s.false_ones / s.reported : 0.0);
    EXPECT_GE(s.found, 0.98 * s.truth);
    EXPECT_LE(s.false_ones, 0.01 * s.reported);
    all.truth += s.truth;
    all.found += s.found;
    all.reported += s.reported;
    all.false_ones += s.false_ones;
  }
  std::printf("all                true %5d found %5d (%.1f %%) false %3d of %5d (%.2f %%)\n",
              all.truth, all.found, 100.0 * all.found / all.truth, all.false_ones, all.reported,
              100.0 * all.false_ones / all.reported);
}

}  // namespace

namespace {

// A writer that publishes lists of thousands of boxes (no detector does) must not make the
// tracker's assignment, which grows with the square of the boxes, stall the audit.
TEST(ReferenceTracker, TracksAtMostItsShareOfAHugeList) {
  lines::ReferenceTracker tracker;
  lines::TrackerOutput out;
  std::vector<int32_t> values;
  for (int i = 0; i < 20000; ++i)
    values.insert(values.end(), {i % 1900, i % 1000, i % 1900 + 20, i % 1000 + 80});
  for (uint64_t frame = 1; frame <= 20; ++frame) tracker.add(frame, values, &out);
  EXPECT_EQ(tracker.boxes_left_out(), 20u * (20000 - lines::kMaxTrackedBoxes));
  EXPECT_LE(tracker.live_tracks(), 12 * lines::kMaxTrackedBoxes);
}

}  // namespace
