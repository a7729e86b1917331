// The what-if counter: tripline's own counting rule (src/tracker, linked from the system's core,
// not a copy) replayed over a box record, for the lines where they stood or for every candidate
// position of each line at once.
//
// The system's counter is a module of one state (its point lists, its two line positions, its
// count), so one replay runs at a time in a process; these functions take a lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "box_record.h"

namespace lines {

struct Centre {
  int32_t x = 0, y = 0;
};

// What tripline fed its counter for the lists of a record: one centre per box, in order.
struct CounterInput {
  std::vector<Centre> centres;
  // Where tripline's counter started anew (the channel was set up anew: tripline restarted), as
  // indices into centres.
  std::vector<std::size_t> restarts;
  std::size_t outside = 0;  // boxes outside the picture, left out: tripline makes none
  uint64_t lost = 0;        // lists the record's writer missed: the replay cannot know them
};
// Each whole box of the picture gives ((x1 + x2) / 2, (y1 + y2) / 2), as tripline's decoding
// step computes it (src/pipeline.cpp); a last partial box is no box.
CounterInput counter_input(const protocol::BoxRecord& record);

// The count tripline's counter gives over the input with the lines at left and right all along
// (1920, the line not placed, turns counting off: 0).
int64_t replay_count(const CounterInput& input, int32_t left, int32_t right);

// The grid of candidate positions: 0, step, 2 step, ... below 1920.
std::vector<int32_t> candidate_positions(int32_t step);

struct Sweep {
  std::vector<int32_t> positions;  // candidate_positions(step)
  // For each position: crossings counted leftwards over a left line there, and rightwards over a
  // right line there. A move counts over at most one line, so the count at (L, R) is
  // left[L] + right[R].
  std::vector<int64_t> left, right;
};
// The counts at every candidate position, from one pass over the input. What makes one pass
// enough: while counting is on, which earlier centre a new one pairs with does not depend on
// where the lines stand, so the counter's state after each call is the same for every position;
// and a move counts over a right line exactly at the positions strictly between its two ends.
// So for each call the system's track() is asked, from the same state, at a few positions (a
// bisection over the grid), which finds the run of positions where that call counts.
Sweep sweep(const CounterInput& input, int32_t step);

// The counter live, list by list, at lines that may move between lists, as tripline's does when
// a command moves them: for the audit. It holds the system's counter for as long as it lives,
// so a process has one at a time.
class LiveCounter {
 public:
  LiveCounter();
  ~LiveCounter();
  LiveCounter(const LiveCounter&) = delete;
  LiveCounter& operator=(const LiveCounter&) = delete;
  // tripline started anew: its counter with it.
  void restart();
  // The crossings tripline counts over one list's boxes with the lines there.
  int64_t add(const std::vector<int32_t>& values, int32_t left, int32_t right);

 private:
  std::unique_lock<std::mutex> hold_;
};

}  // namespace lines
