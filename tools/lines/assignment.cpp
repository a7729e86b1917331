/*
 * Finds the cheapest assignment by bringing in one row at a time: each turn searches for the
 * cheapest path from the new row to a free column, then shifts the matches along it. assign_wide
 * needs rows <= cols, so that a free column is left for each new row. assign_min_cost deals with
 * empty input itself and swaps the roles of rows and columns when there are more rows.
 */
#include "assignment.h"

#include <limits>

namespace lines {

namespace {

// Rows <= cols. u, v: the dual potentials; way: the previous column on the augmenting path.
std::vector<int> assign_wide(const std::vector<double>& cost, int rows, int cols, bool transposed) {
  const double inf = std::numeric_limits<double>::infinity();
  auto at = [&](int r, int c) {
    return transposed ? cost[std::size_t(c) * rows + r] : cost[std::size_t(r) * cols + c];
  };
  // 1-based, column 0 is the path's virtual start.
  std::vector<double> u(rows + 1, 0), v(cols + 1, 0);
  std::vector<int> row_of(cols + 1, 0), way(cols + 1, 0);
  for (int r = 1; r <= rows; ++r) {
    row_of[0] = r;
    int col = 0;
    std::vector<double> least(cols + 1, inf);
    std::vector<bool> used(cols + 1, false);
    do {
      used[col] = true;
      const int row = row_of[col];
      double delta = inf;
      int next = 0;
      for (int c = 1; c <= cols; ++c) {
        if (used[c]) continue;
        const double reduced = at(row - 1, c - 1) - u[row] - v[c];
        if (reduced < least[c]) {
          least[c] = reduced;
          way[c] = col;
        }
        if (least[c] < delta) {
          delta = least[c];
          next = c;
        }
      }
      // Moving the potentials by delta brings the reduced cost of the step to next down to zero
      // and leaves none negative, which is what makes the finished path a cheapest one.
      for (int c = 0; c <= cols; ++c) {
        if (used[c]) {
          u[row_of[c]] += delta;
          v[c] -= delta;
        } else {
          least[c] -= delta;
        }
      }
      col = next;
    } while (row_of[col] != 0);
    // Walks back from the free column, handing each column the row of the one before it. Column 0
    // holds the new row, so that row ends up matched too.
    do {
      const int previous = way[col];
      row_of[col] = row_of[previous];
      col = previous;
    } while (col != 0);
  }
  std::vector<int> col_of_row(rows, -1);
  for (int c = 1; c <= cols; ++c)
    if (row_of[c] != 0) col_of_row[row_of[c] - 1] = c - 1;
  return col_of_row;
}

}  // namespace

std::vector<int> assign_min_cost(const std::vector<double>& cost, int rows, int cols) {
  if (rows == 0 || cols == 0) return std::vector<int>(rows, -1);
  if (rows <= cols) return assign_wide(cost, rows, cols, false);
  // More rows than columns: assign the columns to rows, then turn the answer round.
  const std::vector<int> row_of_col = assign_wide(cost, cols, rows, true);
  // With 3 rows and 2 columns, a row_of_col of {2, 0} becomes {1, -1, 0}.
  std::vector<int> col_of_row(rows, -1);
  for (int c = 0; c < cols; ++c)
    if (row_of_col[c] >= 0) col_of_row[row_of_col[c]] = c;
  return col_of_row;
}

}  // namespace lines
