// The demo's own logic: a synthetic scene whose crossings the counter can follow, the boxes of
// the last published frame as found in tripline's log, the detector's speed and the reports of
// the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crossings.h"
#include "dec_log.h"
#include "process.h"
#include "reports.h"
#include "scene.h"
#include "summary.h"
#include "synthetic_scene.h"

namespace {

framesource::Scene scene_of(long frames) {
  std::istringstream in(demo::synthetic_scene(frames));
  return framesource::parse_scene(in);
}

// Counting on the real detector is exact only if no centre comes near a line (a few pixels of
// detector error would flip the side) and no lane holds two objects at once (the counter
// remembers only the last two centres).
TEST(DemoScene, CentresKeepClearOfTheLinesAndLanesHoldOneObject) {
  const long frames = 40 * 25;
  const framesource::Scene scene = scene_of(frames);
  ASSERT_GE(scene.objects.size(), 8u);
  for (long f = 0; f < frames; ++f) {
    int upper = 0, lower = 0;
    const auto boxes = framesource::true_boxes(scene, f);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const auto& b = boxes[i];
      if (b.x1 == b.x2 || b.y1 == b.y2) continue;
      const int cx = (b.x1 + b.x2) / 2;
      (scene.objects[i].vx > 0 ? upper : lower)++;
      EXPECT_GE(std::abs(cx - demo::kSyntheticLeft), 6) << "object " << i << " frame " << f;
      EXPECT_GE(std::abs(cx - demo::kSyntheticRight), 6) << "object " << i << " frame " << f;
    }
    ASSERT_LE(upper, 1) << "frame " << f;
    ASSERT_LE(lower, 1) << "frame " << f;
  }
}

TEST(DemoScene, EachWalkCountsOnceWhenItsOutwardLineIsPassed) {
  // Walks start every 100 frames, alternately rightwards and leftwards; each passes its outward
  // line 114 frames after it starts (at 12 px per frame from just outside the picture).
  struct Case {
    long frames;
    std::size_t objects;
    int crossings;
  };
  for (const Case c :
       {Case{100, 1, 0}, Case{114, 2, 0}, Case{115, 2, 1}, Case{400, 4, 3}, Case{1000, 10, 9}}) {
    const framesource::Scene scene = scene_of(c.frames);
    EXPECT_EQ(scene.objects.size(), c.objects) << c.frames << " frames";
    EXPECT_EQ(
        oracle::expected_crossings(scene, demo::kSyntheticLeft, demo::kSyntheticRight, c.frames),
        c.crossings)
        << c.frames << " frames";
  }
}

TEST(DemoLog, LastPublishedFrameIsTheLastGroupOfDecLines) {
  std::istringstream log(
      "::LOG_DBG:: [main][88]: dec[0]: (1,2), (3,4)\r\n"
      "::LOG_DBG:: [main][88]: dec[1]: (5,6), (7,8)\r\n"
      "::LOG_DBG:: [socket_send][9]: Send Message: 3fps\r\n"
      "::LOG_DBG:: [main][88]: dec[0]: (10,20), (30,40)\r\n"
      "::LOG_DBG:: [main][88]: dec[2]: (50,60), (70,80)\r\n"
      "board: captured frame 9\n");
  EXPECT_EQ(demo::last_published_boxes(log), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80}));
}

// The summary's note and counts come from the files of the run: the last speed line, and the
// reports of a receiver of either age (a line that is not a report is not counted).
TEST(DemoLog, LastSpeedLineAndTheReportsOfTheRun) {
  const std::string dir = testsupport::make_temp_dir("demo-log");
  std::ofstream(dir + "/tripline.log")
      << "board: nn detector: 100 frames, 40.0 fps (opencv)\n"
         "::LOG_DBG:: [main][88]: dec[0]: (1,2), (3,4)\r\n"
         "board: nn detector: 200 frames, 61.25 fps (xnnpack+onednn)\n";
  EXPECT_EQ(demo::detector_speed(dir + "/tripline.log"),
            "nn detector: 61.2 frames per second (xnnpack+onednn backend)\n  ");
  EXPECT_EQ(demo::detector_speed(dir + "/missing.log"), "");
  std::ofstream(dir + "/reports.jsonl")
      << R"({"count":2,"current":1,"fps":25,"time":"2026-12-18T21:51:02","total":2})"
         "\n"
         R"({"count":3,"current":1,"fps":25,"time":"2026-12-18T21:51:12","time_ms":1797627072000,)"
         R"("time_utc":"2026-12-18T20:51:12.000Z","total":5})"
         "\n"
         R"({"count":9})"
         "\n";
  const demo::Reports reports = demo::read_reports(dir + "/reports.jsonl");
  EXPECT_EQ(reports.reports, 2);
  EXPECT_EQ(reports.crossings, 5);
}

}  // namespace
