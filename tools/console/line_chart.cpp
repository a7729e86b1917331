/*
 * Requests drive the work: latest() returns the stored text and, when that is stale, queues
 * compute() on the lane. The job loads and evaluates the record without the mutex and takes it
 * only to store the result, so callers are not held up meanwhile.
 */
#include "line_chart.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "line_advice.h"
#include "record_file.h"

namespace console {

namespace {
// The grid of the chart: 1920 / 16 = 120 positions per line, enough for a chart 960 px wide.
constexpr int32_t kStep = 16;
}  // namespace

LineChart::LineChart(std::string record_path, std::function<LineState()> lines,
                     std::chrono::milliseconds every)
    : path_(std::move(record_path)), lines_(std::move(lines)), every_(every) {}

LineChart::~LineChart() { lane_.stop(); }

std::string LineChart::latest() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool stale = chart_.empty() || now - made_ >= every_;
  if (stale && !making_) {
    // The job needs the mutex held here to clear making_, so it cannot do that before this
    // assignment. When submit() returns false, a later call tries again.
    making_ = lane_.submit([this](bool cancelled) {
      if (!cancelled) compute();
      std::lock_guard<std::mutex> done(mutex_);
      making_ = false;
    });
  }
  return chart_.empty() ? std::string("{\"pending\":true}") : chart_;
}

void LineChart::compute() {
  const recordfile::Loaded loaded = recordfile::load(path_);
  nlohmann::json out;
  if (!loaded.opened) {
    out = {{"lists", 0}, {"error", loaded.error}};
  } else {
    lines::AdviceOptions options;
    options.step = kStep;
    const LineState lines = lines_();
    options.left = lines.left;
    options.right = lines.right;
    out = lines::advice_json(lines::advise(loaded.record, options));
    out["step"] = kStep;
  }
  const std::string text = out.dump();
  // The record's lists were many small blocks: give the pages back at once.
  malloc_trim(0);
  std::lock_guard<std::mutex> lock(mutex_);
  chart_ = text;
  // Timed at the end: with a 10 s interval and 2 s of work, starts are at least 12 s apart.
  made_ = std::chrono::steady_clock::now();
}

}  // namespace console
