// The assignment problem, solved exactly by the Hungarian method (Kuhn and Munkres, in the
// shortest-augmenting-path form with potentials, O(rows^2 * cols)).
#pragma once

#include <vector>

namespace lines {

// cost holds rows x cols values, row-major. Returns, for each row, the column it is assigned
// (every row gets a different one), minimising the sum of their costs; with more rows than
// columns, the rows left over get -1.
std::vector<int> assign_min_cost(const std::vector<double>& cost, int rows, int cols);

}  // namespace lines
