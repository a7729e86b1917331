// The soak's command stream must never move a line or ask for a capture except where it says
// so, or its expected crossings and captures would be wrong; and its telemetry reading and
// verdict must follow the wire format and the bounds.
#include <gtest/gtest.h>

#include "soak_logic.h"

namespace soak {
namespace {

TEST(SoakCommands, PlacementsRestateTheLinesAndNothingElseMovesThem) {
  std::mt19937_64 random(11);
  int kinds[4] = {0, 0, 0, 0};
  for (int i = 0; i < 20000; ++i) {
    const Command c = random_command(random, 0.1);
    ++kinds[int(c.kind)];
    const auto placement = placement_of(c.bytes);
    if (c.kind == Command::Kind::kPlacement) {
      ASSERT_TRUE(placement) << c.bytes;
      EXPECT_EQ(placement->value, placement->left ? kLeftLine : kRightLine) << c.bytes;
    } else {
      EXPECT_FALSE(placement) << "junk that places a line: " << c.bytes;
    }
  }
  for (const int n : kinds) EXPECT_GT(n, 100) << "a kind of command never comes";
}

TEST(SoakCommands, PlacementReadingFollowsTheServer) {
  const struct {
    std::string text;
    bool placed;
    bool left;
    int32_t value;
  } cases[] = {
      {"600lineleft", true, true, 600},      {"0x528lineright", true, false, 1320},
      {"01130lineleft", true, true, 600},    {"4294968616lineright", true, false, 1320},
      {" +600lineleft", true, true, 600},    {"600 lineleft", false, false, 0},
      {"600lineleft\n", false, false, 0},    {std::string("600lineleft\0x", 13), true, true, 600},
      {"0x1capture", false, false, 0},       {"lineleft", true, true, 0},
  };
  for (const auto& c : cases) {
    const auto p = placement_of(c.text);
    ASSERT_EQ(p.has_value(), c.placed) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->left, c.left) << c.text;
    EXPECT_EQ(p->value, c.value) << c.text;
  }
}

TEST(SoakTelemetry, OnlyWellFormedTextsParse) {
  EXPECT_EQ(parse_telemetry("25fps")->value, 25);
  EXPECT_EQ(parse_telemetry("-3count")->value, -3);
  EXPECT_EQ(parse_telemetry("0info")->keyword, "info");
  EXPECT_EQ(parse_telemetry("2147483647current")->value, INT32_MAX);
  for (const char* bad : {"", "fps", "025fps", "-0count", "+1count", "1 fps", "1FPS", "2147483648fps",
                          "12xcount", "-count"})
    EXPECT_FALSE(parse_telemetry(bad)) << bad;
}

TEST(SoakVerdict, GrowthAfterTheWarmUpBeyondTheBoundsFails) {
  const Bounds bounds{10, 1000, 2};
  const std::vector<Sample> flat{{0, 50000, 5}, {10, 90000, 9}, {20, 90900, 11}, {30, 90500, 9}};
  Verdict v = judge(flat, bounds);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.baseline_rss_kb, 90000);
  EXPECT_EQ(v.peak_rss_kb, 90900);
  EXPECT_EQ(v.peak_fds, 11);
  EXPECT_EQ(v.final_fds, 9);

  v = judge({{0, 50000, 5}, {10, 90000, 9}, {30, 91001, 9}}, bounds);
  EXPECT_FALSE(v.ok) << "memory";
  v = judge({{0, 50000, 5}, {10, 90000, 9}, {30, 90000, 12}}, bounds);
  EXPECT_FALSE(v.ok) << "descriptors";
  v = judge({{0, 50000, 5}, {5, 90000, 9}}, bounds);
  EXPECT_FALSE(v.ok) << "no sample after the warm-up";
}

}  // namespace
}  // namespace soak
