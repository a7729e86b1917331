// The line-crossing counter: pairs each new box centre with one of the last two recorded centres
// and counts moves outwards over the two vertical counting lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct Point_t {
  int32_t x;
  int32_t y;
};

// A line at this position is not placed; counting is on only while neither line is here.
constexpr int32_t kLineNotPlaced = 1920;

// Each list holds at most one point between calls of track.
extern std::vector<Point_t> points_curr;
extern std::vector<Point_t> points_last;
extern std::vector<Point_t> points_lastlast;

// Written by the control server's thread, read once per call of track.
extern std::atomic<int32_t> line_left;
extern std::atomic<int32_t> line_right;

// Crossings counted since the last report; the report sets it back to 0.
extern int32_t dax_telemetry_count;

// Feed one box centre; main thread only.
void track(int32_t x, int32_t y);

// For tests only: back to the state the process starts with (empty lists, lines not placed,
// count 0).
void tracker_reset_for_tests();
