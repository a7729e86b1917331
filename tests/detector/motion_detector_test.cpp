#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "detector.h"
#include "frame_format.h"
#include "scene.h"

namespace {

using framesource::Box;
using framesource::Scene;
using framesource::SceneObject;

// What tripline makes of a corner fraction: single-precision product, fraction dropped, limited.
int decode(float fraction, int scale) {
  const float product = fraction * float(scale);
  if (std::isnan(product)) return 0;
  return std::clamp(int(std::clamp(product, -1e9f, 1e9f)), 0, scale);
}

struct SceneRun {
  std::vector<std::vector<Box>> found;  // per frame, decoded boxes
  std::vector<std::vector<Box>> truth;  // per frame, visible true boxes sorted by x1
};

SceneRun run_scene(const Scene& scene, int frames) {
  auto detector = board::make_motion_detector();
  EXPECT_TRUE(detector);
  std::vector<uint8_t> buffer(protocol::kFrameBytes);
  SceneRun run;
  for (int f = 0; f < frames; ++f) {
    framesource::render_i420(scene, f, buffer.data());
    const cv::Mat frame(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1, buffer.data());
    std::vector<Box> found;
    for (const auto& r : detector->detect(frame)) {
      EXPECT_EQ(r.size(), 7u);
      EXPECT_GE(r[1], 0.0f);
      EXPECT_LE(r[1], 1.0f);
      found.push_back(
          {decode(r[3], 1920), decode(r[4], 1080), decode(r[5], 1920), decode(r[6], 1080)});
    }
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                               [](const Box& a, const Box& b) { return a.x1 < b.x1; }));
    std::vector<Box> truth;
    for (const Box& b : framesource::true_boxes(scene, f))
      if (b.x2 > b.x1 && b.y2 > b.y1) truth.push_back(b);
    std::sort(truth.begin(), truth.end(), [](const Box& a, const Box& b) { return a.x1 < b.x1; });
    run.found.push_back(found);
    run.truth.push_back(truth);
  }
  return run;
}

// From frame `from` on, every object yields one box within `slack` pixels of its extent.
void expect_one_box_per_object(const SceneRun& run, int from, int slack = 3) {
  for (std::size_t f = std::size_t(from); f < run.found.size(); ++f) {
    const auto& found = run.found[f];
    const auto& truth = run.truth[f];
    ASSERT_EQ(found.size(), truth.size()) << "frame " << f;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      EXPECT_NEAR(found[i].x1, truth[i].x1, slack) << "frame " << f << " object " << i;
      EXPECT_NEAR(found[i].y1, truth[i].y1, slack) << "frame " << f << " object " << i;
      EXPECT_NEAR(found[i].x2, truth[i].x2, slack) << "frame " << f << " object " << i;
      EXPECT_NEAR(found[i].y2, truth[i].y2, slack) << "frame " << f << " object " << i;
    }
  }
}

TEST(MotionDetector, EachMovingObjectGivesOneTightBoxNotASmearOverOldAndNewPlaces) {
  Scene scene;
  scene.noise = 6;
  scene.objects = {SceneObject{200, 250, 6, 0}, SceneObject{1700, 800, -5, -1, 120, 240, 200},
                   SceneObject{1500, 500, 0, -3, 60, 150, 250}};
  // From frame 90: the ghosts of where the objects stood in the model's first frame are gone.
  expect_one_box_per_object(run_scene(scene, 130), 90);
}

TEST(MotionDetector, AStillNoisyBackgroundGivesNoBoxes) {
  Scene scene;
  scene.noise = 10;
  const SceneRun run = run_scene(scene, 80);
  for (std::size_t f = 0; f < run.found.size(); ++f) EXPECT_TRUE(run.found[f].empty()) << f;
}

TEST(MotionDetector, TwoObjectsAHundredPixelsApartStayTwoBoxes) {
  Scene scene;
  scene.noise = 4;
  // 80 px wide centres 180 apart: a 100 px gap, moving side by side. The first passes through
  // where the second stood in the model's first frame; that ghost is gone once it is still.
  scene.objects = {SceneObject{400, 500, 5, 0}, SceneObject{580, 500, 5, 0}};
  expect_one_box_per_object(run_scene(scene, 130), 85);
}

TEST(MotionDetector, ObjectsThatEnterAndLeaveThePictureAppearAndDisappear) {
  Scene scene;
  scene.noise = 4;
  scene.objects = {SceneObject{-60, 400, 12, 0}, SceneObject{1700, 800, 14, 0}};
  const SceneRun run = run_scene(scene, 100);
  expect_one_box_per_object(run, 40);
  // The second object has left the picture by frame 40 and the first is still in it.
  EXPECT_EQ(run.truth[60].size(), 1u);
}

TEST(MotionDetector, AFrameOfTheWrongShapeGivesNoRecords) {
  auto detector = board::make_motion_detector();
  ASSERT_TRUE(detector);
  cv::Mat small(100, 100, CV_8UC1, cv::Scalar(0));
  EXPECT_TRUE(detector->detect(small).empty());
  EXPECT_TRUE(detector->detect(cv::Mat()).empty());
}

}  // namespace
