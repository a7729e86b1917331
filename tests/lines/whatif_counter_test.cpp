// The what-if counter is tripline's own counter: one sweep over a record gives, at every
// candidate position, exactly what replaying the record through the system's track() with the
// lines there gives; and replaying is what tripline itself counts (tests/e2e's record test).
#include <gtest/gtest.h>

#include "scene.h"
#include "walks.h"
#include "whatif_counter.h"

namespace {

protocol::BoxRecord crowd_record(int objects, int frames, uint64_t seed) {
  return walks::detected(walks::scene_truth(framesource::random_scene(seed, objects), frames), 3,
                         20, seed);
}

TEST(WhatIfCounter, OneSweepEqualsAReplayAtEveryPosition) {
  // One at a time, a pair, a crowd (where neighbours are paired by mistake), a coarse grid.
  struct Case {
    int objects, frames, step;
  };
  for (const Case c : {Case{1, 600, 8}, Case{2, 600, 8}, Case{8, 300, 8}, Case{8, 300, 100}}) {
    SCOPED_TRACE(std::to_string(c.objects) + " objects, step " + std::to_string(c.step));
    const lines::CounterInput input = lines::counter_input(crowd_record(c.objects, c.frames, 3));
    const lines::Sweep s = lines::sweep(input, c.step);
    ASSERT_EQ(s.positions.size(), std::size_t((1919 / c.step) + 1));
    int64_t counted = 0;
    for (std::size_t k = 0; k < s.positions.size(); ++k) {
      const int32_t p = s.positions[k];
      // A line at 0 counts nothing, so each line's count stands alone.
      ASSERT_EQ(s.left[k], lines::replay_count(input, p, 0)) << "left at " << p;
      ASSERT_EQ(s.right[k], lines::replay_count(input, 0, p)) << "right at " << p;
      counted += s.left[k] + s.right[k];
    }
    EXPECT_GT(counted, 0);
    // Both lines at once: their counts add up.
    const std::size_t l = s.positions.size() / 3, r = 2 * s.positions.size() / 3;
    EXPECT_EQ(lines::replay_count(input, s.positions[l], s.positions[r]), s.left[l] + s.right[r]);
  }
}

TEST(WhatIfCounter, FollowsTheSystemsRulesForRestartsLinesNotPlacedAndStrangeBoxes) {
  protocol::BoxRecord record;
  auto add = [&](std::vector<int32_t> values, bool new_channel = false) {
    protocol::RecordedList r;
    r.list.list = record.lists.size() + 1;
    r.list.values = std::move(values);
    r.new_channel = new_channel;
    record.lists.push_back(r);
  };
  add({590, 0, 600, 10});                  // centre 595
  add({600, 0, 610, 10});                  // 605: crosses a right line at 600
  add({610, 0, 620, 10}, true);            // 615: tripline restarted, nothing to pair with
  add({620, 0, 630, 10, 1, 2, 3});         // 625, paired with 615; and a partial box
  add({-5, 0, 10, 10, 590, 0, 2000, 10});  // outside the picture: tripline makes none
  const lines::CounterInput input = lines::counter_input(record);
  EXPECT_EQ(input.centres.size(), 4u);
  EXPECT_EQ(input.outside, 2u);
  ASSERT_EQ(input.restarts, std::vector<std::size_t>{2});
  EXPECT_EQ(lines::replay_count(input, 0, 600), 1);
  EXPECT_EQ(lines::replay_count(input, 0, 610), 0);  // 605 -> 615 was never paired
  EXPECT_EQ(lines::replay_count(input, 0, 620), 1);
  EXPECT_EQ(lines::replay_count(input, 1920, 600), 0);  // counting off
  EXPECT_EQ(lines::replay_count(input, 630, 600), 1);   // nothing moved leftwards
  const lines::Sweep s = lines::sweep(input, 1);
  for (int32_t p : {596, 600, 604, 616, 624}) EXPECT_EQ(s.right[p], 1) << p;
  for (int32_t p : {595, 605, 610, 615, 625}) EXPECT_EQ(s.right[p], 0) << p;
  for (int64_t n : s.left) EXPECT_EQ(n, 0);
}

}  // namespace
