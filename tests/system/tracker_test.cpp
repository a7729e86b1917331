// The crossing rule, the match distance and the history of track, each case from empty lists.
#include <gtest/gtest.h>

#include <vector>

#include "tracker.h"

namespace {

// One case: the two line positions, the centres in the order they are fed, and the count that must
// stand at the end.
struct CrossingCase {
  const char* fault;  // what a wrong result would mean
  int32_t left;
  int32_t right;
  std::vector<Point_t> centres;
  int32_t expected;
};

class TrackerTest : public ::testing::Test {
 protected:
  // The lines, the history and the count are globals, so they are reset on both sides of each
  // test; otherwise one test's centres could pair with the next one's.
  void SetUp() override { tracker_reset_for_tests(); }
  void TearDown() override { tracker_reset_for_tests(); }
  static void place(int32_t left, int32_t right) {
    line_left = left;
    line_right = right;
  }
  // Each centre goes in by its own track call, so consecutive entries are consecutive steps of the
  // history and not two boxes of one picture.
  static void feed(const std::vector<Point_t>& centres) {
    for (const Point_t& c : centres) track(c.x, c.y);
  }
};

TEST_F(TrackerTest, CountsOnlyOutwardStrictMovesWithinTheMatchDistance) {
  // The distance is |dx| + |dy| and must stay below 70: from (880, 461) to (910, 500) it is 30 +
  // 39 = 69. In "the first match ends the search", (905, 560) is 5 + 60 = 65 away and already
  // right of 900, so nothing counts, though (880, 500) one step further back would have given a
  // crossing. In the identical-centre case a distance of 0 is no match, so the third centre pairs
  // with 880 again and counts a second time.
  const std::vector<CrossingCase> cases = {
      {"the first centre has nothing to pair with", 300, 900, {{910, 500}}, 0},
      {"distance 69 must match", 300, 900, {{880, 461}, {910, 500}}, 1},
      {"distance 70 must not match", 300, 900, {{880, 460}, {910, 500}}, 0},
      {"rightwards over the right line", 300, 900, {{890, 500}, {910, 500}}, 1},
      {"ending on the line is no crossing", 300, 900, {{890, 500}, {900, 500}, {910, 500}}, 0},
      {"inwards over the right line", 300, 900, {{910, 500}, {890, 500}}, 0},
      {"leftwards over the left line", 300, 900, {{310, 500}, {290, 500}}, 1},
      {"inwards over the left line", 300, 900, {{290, 500}, {310, 500}}, 0},
      {"the first match ends the search", 300, 900, {{880, 500}, {905, 560}, {910, 500}}, 0},
      {"no match in last falls back to lastlast",
       300,
       900,
       {{880, 500}, {950, 100}, {910, 500}},
       1},
      {"an identical centre falls back", 300, 900, {{880, 500}, {910, 500}, {910, 500}}, 2},
      {"lines in the other order, right line", 900, 300, {{290, 500}, {310, 500}}, 1},
      {"lines in the other order, left line", 900, 300, {{910, 500}, {890, 500}}, 1},
      {"both lines at 600, rightwards", 600, 600, {{590, 500}, {610, 500}}, 1},
      {"both lines at 600, leftwards", 600, 600, {{610, 500}, {590, 500}}, 1},
      {"a move over both lines counts once", 600, 620, {{590, 500}, {630, 500}}, 1},
      {"a line at 0 is never crossed from inside", 0, 900, {{30, 500}, {0, 500}}, 0},
      {"a line beyond the picture is never crossed", 300, 1921, {{1900, 500}, {1920, 500}}, 0},
      {"a line left unplaced keeps counting off", 300, 1920, {{890, 500}, {1930, 500}}, 0},
  };
  for (const CrossingCase& c : cases) {
    // SetUp runs once for the whole loop, so each case has to clear the previous case's centres
    // and count itself.
    tracker_reset_for_tests();
    place(c.left, c.right);
    feed(c.centres);
    EXPECT_EQ(dax_telemetry_count, c.expected) << c.fault;
  }
}

TEST_F(TrackerTest, RecordsTheLastTwoCentresAndEmptiesCurr) {
  place(300, 900);
  track(100, 100);
  ASSERT_EQ(points_last.size(), 1u);
  EXPECT_TRUE(points_lastlast.empty());
  track(120, 100);
  track(140, 100);
  EXPECT_TRUE(points_curr.empty());
  // ASSERT rather than EXPECT, since the lines below index element 0 and must not run on an empty
  // list.
  ASSERT_EQ(points_last.size(), 1u);
  ASSERT_EQ(points_lastlast.size(), 1u);
  EXPECT_EQ(points_last[0].x, 140);
  EXPECT_EQ(points_lastlast[0].x, 120);
}

// While a line is unplaced nothing may be recorded, or the history would move on behind it.
TEST_F(TrackerTest, PauseKeepsHistoryAndResumesAgainstIt) {
  place(300, 900);
  track(880, 500);
  line_left = kLineNotPlaced;
  track(100, 100);
  track(200, 200);
  ASSERT_EQ(points_last.size(), 1u);
  EXPECT_EQ(points_last[0].x, 880);
  EXPECT_TRUE(points_lastlast.empty());
  EXPECT_EQ(dax_telemetry_count, 0);
  line_left = 300;
  // 910 pairs with the 880 from before the pause, 30 away. Had 100 and 200 been recorded, they
  // would have pushed 880 out of both lists and nothing would count.
  track(910, 500);
  EXPECT_EQ(dax_telemetry_count, 1);
}

// The report sets the count to 0; counting must go on from there against the same history.
TEST_F(TrackerTest, CountingGoesOnAfterTheReportResetsTheCount) {
  place(300, 900);
  feed({{890, 500}, {910, 500}});
  EXPECT_EQ(dax_telemetry_count, 1);
  dax_telemetry_count = 0;
  // 890 pairs with the 910 left from the first feed and moves inwards, which adds nothing; the 910
  // after it moves outwards again and adds the 1.
  feed({{890, 500}, {910, 500}});
  EXPECT_EQ(dax_telemetry_count, 1);
}

}  // namespace
