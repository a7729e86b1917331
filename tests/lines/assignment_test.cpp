// The Hungarian method gives the cheapest assignment: checked against every permutation on small
// random matrices, wide, tall and square.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "assignment.h"

namespace {

double cheapest_by_trying_all(const std::vector<double>& cost, int rows, int cols) {
  // Every way to give each of the smaller side a different one of the larger.
  const int small = std::min(rows, cols), large = std::max(rows, cols);
  std::vector<int> order(large);
  std::iota(order.begin(), order.end(), 0);
  double best = 1e300;
  do {
    double sum = 0;
    for (int i = 0; i < small; ++i)
      sum += rows <= cols ? cost[std::size_t(i) * cols + order[i]]
                          : cost[std::size_t(order[i]) * cols + i];
    best = std::min(best, sum);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

TEST(Assignment, IsTheCheapestOfAllAndUsesEachColumnOnce) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(0, 1);
  for (int rows = 0; rows <= 6; ++rows)
    for (int cols = 0; cols <= 6; ++cols)
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<double> cost(std::size_t(rows) * cols);
        // Some ties, as gated pairs all cost 1.
        for (double& c : cost) c = trial == 3 && value(random) < 0.5 ? 1.0 : value(random);
        const std::vector<int> got = lines::assign_min_cost(cost, rows, cols);
        ASSERT_EQ(int(got.size()), rows);
        std::vector<bool> used(cols, false);
        double sum = 0;
        int assigned = 0;
        for (int r = 0; r < rows; ++r) {
          if (got[r] < 0) continue;
          ASSERT_LT(got[r], cols);
          ASSERT_FALSE(used[got[r]]) << "column " << got[r] << " twice";
          used[got[r]] = true;
          sum += cost[std::size_t(r) * cols + got[r]];
          ++assigned;
        }
        EXPECT_EQ(assigned, std::min(rows, cols));
        if (rows > 0 && cols > 0) {
          EXPECT_NEAR(sum, cheapest_by_trying_all(cost, rows, cols), 1e-9)
              << rows << " x " << cols << ", trial " << trial;
        }
      }
}

}  // namespace
