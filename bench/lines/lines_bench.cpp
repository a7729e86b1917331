// A one-hour record at 25 fps (90,000 lists, a few people in view) evaluated for every position
// of both lines at the default step of 8 px: the goal is at most 2 s on 2 cores. Each part on
// its own as well: reading the record, the what-if sweep, the reference tracker, its counts.
#include <benchmark/benchmark.h>

#include "line_advice.h"
#include "scene.h"
#include "track_crossings.h"
#include "whatif_counter.h"

namespace {

constexpr int kFrames = 90000;

// People walking at random across a wrapping picture; their true boxes as the lists.
const std::string& hour_bytes() {
  static const std::string bytes = [] {
    const framesource::Scene scene = framesource::random_scene(3, 4);
    protocol::BoxRecordEncoder encoder;
    std::string out = protocol::BoxRecordEncoder::file_header();
    for (int f = 0; f < kFrames; ++f) {
      protocol::BoxList list{uint64_t(f) + 1, uint64_t(f) + 1, int64_t(f) * 40, {}};
      for (const framesource::Box& b : framesource::true_boxes(scene, f))
        if (b.x2 > b.x1 && b.y2 > b.y1)
          list.values.insert(list.values.end(), {b.x1, b.y1, b.x2, b.y2});
      out += f % 7500 == 0 ? encoder.segment(list, 1700000000000 + f * 40, 0, false)
                           : encoder.next(list);
    }
    return out;
  }();
  return bytes;
}

const protocol::BoxRecord& hour() {
  static const protocol::BoxRecord record =
      protocol::read_box_record(hour_bytes().data(), hour_bytes().size()).record;
  return record;
}

void BM_ReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    const auto read = protocol::read_box_record(hour_bytes().data(), hour_bytes().size());
    benchmark::DoNotOptimize(read.record.lists.size());
  }
  state.counters["bytes"] = double(hour_bytes().size());
}

void BM_WhatIfSweep(benchmark::State& state) {
  const lines::CounterInput input = lines::counter_input(hour());
  for (auto _ : state) benchmark::DoNotOptimize(lines::sweep(input, 8).left.data());
  state.counters["centres"] = double(input.centres.size());
}

// One replay at one pair of positions: the sweep stands for 2 x 240 of these.
void BM_ReplayOnePosition(benchmark::State& state) {
  const lines::CounterInput input = lines::counter_input(hour());
  for (auto _ : state) benchmark::DoNotOptimize(lines::replay_count(input, 640, 1280));
}

void BM_ReferenceTracker(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lines::track_paths(hour()).size());
}

void BM_ReferenceCounts(benchmark::State& state) {
  const lines::TrackPaths paths = lines::track_paths(hour());
  const std::vector<int32_t> positions = lines::candidate_positions(8);
  for (auto _ : state)
    benchmark::DoNotOptimize(lines::reference_counts(paths, positions).leftwards.data());
  state.counters["tracks"] = double(paths.size());
}

// The whole of tripline-advise after reading: both tables and the line at the given positions.
void BM_AdviseOneHour(benchmark::State& state) {
  lines::AdviceOptions options;
  options.left = 640;
  options.right = 1280;
  for (auto _ : state) benchmark::DoNotOptimize(lines::advise(hour(), options).left.data());
  state.counters["lists"] = double(hour().lists.size());
}

}  // namespace

BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhatIfSweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayOnePosition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceTracker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdviseOneHour)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
