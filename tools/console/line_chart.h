// The chart under the picture: the console's box record (box_recorder.h) evaluated by line_study
// at every position of both lines (the what-if counter and the reference tracker), the positions
// in force marked, and the suggestion. Computed in a work lane of its own, never on the server's
// loop, and at most once per interval however many pages ask: a page gets the newest chart made.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "console_logic.h"
#include "work_lane.h"

namespace console {

class LineChart {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  LineChart(std::string record_path, std::function<LineState()> lines,
            std::chrono::milliseconds every = kEvery);
  ~LineChart();
  // The newest chart as JSON ({"pending":true} while the first one is made), and a new one begun
  // when it is older than the interval and none is being made.
  std::string latest();

 private:
  void compute();

  const std::string path_;
  const std::function<LineState()> lines_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::string chart_;
  std::chrono::steady_clock::time_point made_{};
  bool making_ = false;
  WorkLane lane_{1};  // last: stopped first, while what its job uses still exists
};

}  // namespace console
