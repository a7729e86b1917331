// The soak's command stream must never move a line or ask for a capture except where it says
// so, or its expected crossings and captures would be wrong; and its verdict must follow the
// bounds.
#include <gtest/gtest.h>

#include "command.h"
#include "soak_logic.h"

namespace soak {
namespace {

TEST(SoakCommands, PlacementsRestateTheLinesAndNothingElseMovesThem) {
  using protocol::Command;
  std::mt19937_64 random(11);
  int kinds[4] = {0, 0, 0, 0};
  for (int i = 0; i < 20000; ++i) {
    const soak::Command c = random_command(random, 0.1);
    ++kinds[int(c.kind)];
    const auto parsed =
        protocol::parse_command(protocol::command_text(c.bytes.data(), c.bytes.size()));
    switch (c.kind) {
      case soak::Command::Kind::kPlacement:
        ASSERT_TRUE(parsed && parsed->kind != Command::Kind::kCapture) << c.bytes;
        EXPECT_EQ(parsed->value, parsed->kind == Command::Kind::kLineLeft ? kLeftLine : kRightLine)
            << c.bytes;
        break;
      case soak::Command::Kind::kCapture:
        EXPECT_TRUE(parsed && parsed->kind == Command::Kind::kCapture) << c.bytes;
        break;
      case soak::Command::Kind::kJunk:
      case soak::Command::Kind::kReset:
        EXPECT_FALSE(parsed) << "junk that is a command: " << c.bytes;
        break;
    }
  }
  for (const int n : kinds) EXPECT_GT(n, 100) << "a kind of command never comes";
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
