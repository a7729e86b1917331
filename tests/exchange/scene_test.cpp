// The synthetic scene: what tests of the detector and the counter take as the truth.
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "crossings.h"
#include "frame_format.h"
#include "scene.h"

namespace {

framesource::Scene one_object(double x, double y, double vx, double vy, int w = 80, int h = 200) {
  framesource::Scene s;
  framesource::SceneObject o;
  o.x = x, o.y = y, o.vx = vx, o.vy = vy, o.width = w, o.height = h;
  s.objects.push_back(o);
  return s;
}

// Boxes must follow the documented rounding and clipping, or every detector test is off by one.
TEST(SceneBoxes, MoveClipAndWrap) {
  const framesource::Scene s = one_object(100, 500, 10, 0);
  const framesource::Box b0 = framesource::true_boxes(s, 0)[0];
  EXPECT_EQ(b0.x1, 60);
  EXPECT_EQ(b0.x2, 140);
  EXPECT_EQ(b0.y1, 400);
  EXPECT_EQ(b0.y2, 600);
  EXPECT_EQ(framesource::true_boxes(s, 3)[0].x1, 90);
  // Odd size and a fractional centre: left edge floor(cx - w/2), right edge left + w.
  const framesource::Box odd = framesource::true_boxes(one_object(100.5, 500, 0, 0, 81, 200), 0)[0];
  EXPECT_EQ(odd.x1, 60);
  EXPECT_EQ(odd.x2, 141);
  // Clipped at the left edge, then gone.
  const framesource::Box clipped = framesource::true_boxes(one_object(10, 500, 0, 0), 0)[0];
  EXPECT_EQ(clipped.x1, 0);
  EXPECT_EQ(clipped.x2, 50);
  const framesource::Box gone = framesource::true_boxes(one_object(-100, 500, 0, 0), 0)[0];
  EXPECT_EQ(gone.x1, gone.x2);
  // Wrap: past the right edge by its full width it re-enters at the left.
  framesource::Scene wrapped = one_object(1900, 500, 100, 0);
  wrapped.wrap = true;
  const framesource::Box back = framesource::true_boxes(wrapped, 1)[0];  // centre 2000 -> 0
  EXPECT_EQ(back.x1, 0);
  EXPECT_EQ(back.x2, 40);
}

// The expected count applies the counter's own rule to the true centres.
TEST(SceneCrossings, FollowTheCountersRule) {
  struct Case {
    const char* what;
    framesource::Scene scene;
    int left, right;
    int64_t frames;
    int expected;
  };
  framesource::Scene two = one_object(805, 500, 10, 0);
  two.objects.push_back(two.objects[0]);
  two.objects[1].x = 395, two.objects[1].vx = -10;
  framesource::Scene wrapping = one_object(1850, 500, 30, 0);
  wrapping.wrap = true;
  const Case cases[] = {
      {"rightwards over the right line", one_object(805, 500, 10, 0), 300, 900, 20, 1},
      {"leftwards over the left line", one_object(395, 500, -10, 0), 300, 900, 20, 1},
      {"inwards counts nothing", one_object(200, 500, 10, 0), 300, 900, 20, 0},
      {"too fast to match", one_object(800, 500, 70, 0), 300, 900, 5, 0},
      {"distance 69 still matches", one_object(800, 500, 60, 9), 300, 900, 5, 1},
      // Centre 890, 900, 910: landing on the line and leaving it both fail the strict test.
      {"through a centre on the line", one_object(890, 500, 10, 0), 300, 900, 3, 0},
      {"still object", one_object(1000, 500, 0, 0), 300, 900, 10, 0},
      {"two objects, one each way", two, 300, 900, 20, 2},
      {"frames bound the count", one_object(800, 500, 10, 0), 300, 900, 5, 0},
      {"wrap jump is not a move", wrapping, 1000, 1900, 10, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(oracle::expected_crossings(c.scene, c.left, c.right, c.frames), c.expected) << c.what;
}

TEST(SceneRender, BrightBoxOnDarkLumaAndGreyChroma) {
  framesource::Scene s = one_object(100, 500, 0, 0);
  s.objects[0].luma = 200;
  std::vector<uint8_t> frame(protocol::kFrameBytes);
  framesource::render_i420(s, 0, frame.data());
  EXPECT_EQ(frame[500 * 1920 + 100], 200);
  EXPECT_EQ(frame[500 * 1920 + 59], 16);
  EXPECT_EQ(frame[500 * 1920 + 140], 16);
  EXPECT_EQ(frame[protocol::kLumaBytes], 128);
  EXPECT_EQ(frame.back(), 128);
  // Noise is deterministic from the seed and stays within its amplitude.
  s.noise = 5;
  std::vector<uint8_t> again(protocol::kFrameBytes);
  framesource::render_i420(s, 3, frame.data());
  framesource::render_i420(s, 3, again.data());
  EXPECT_EQ(frame, again);
  for (size_t i = 0; i < 1920; ++i) EXPECT_LE(std::abs(int(frame[i]) - 16), 5);
}

TEST(SceneParse, ReadsStatementsAndNamesTheBadLine) {
  std::istringstream good(
      "# a test\nbackground 20\nnoise 3\nseed 9\nwrap on\nobject 100 200 4 -1\n"
      "object 10.5 20 0 0 50 60 230  # with size and luma\n");
  const framesource::Scene s = framesource::parse_scene(good);
  EXPECT_EQ(s.background, 20);
  EXPECT_EQ(s.noise, 3);
  EXPECT_EQ(s.seed, 9u);
  EXPECT_TRUE(s.wrap);
  ASSERT_EQ(s.objects.size(), 2u);
  EXPECT_EQ(s.objects[0].vy, -1);
  EXPECT_EQ(s.objects[0].width, 80);
  EXPECT_EQ(s.objects[1].width, 50);
  EXPECT_EQ(s.objects[1].luma, 230);
  for (const char* bad : {"background 300\n", "\nobject 1 2 3\n", "wrap maybe\n", "speed 4\n",
                          "object 1 2 3 4 5\n", "noise 2 extra\n", "object 1 2 3 x\n"}) {
    std::istringstream in(bad);
    try {
      framesource::parse_scene(in);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("scene line ", 0), 0u) << e.what();
    }
  }
}

TEST(SceneRandom, DeterministicFromSeed) {
  const framesource::Scene a = framesource::random_scene(5, 4), b = framesource::random_scene(5, 4);
  ASSERT_EQ(a.objects.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.objects[i].x, b.objects[i].x);
    EXPECT_LT(std::abs(a.objects[i].vx) + std::abs(a.objects[i].vy), 70);
  }
  EXPECT_NE(a.objects[0].x, framesource::random_scene(6, 4).objects[0].x);
}

}  // namespace
