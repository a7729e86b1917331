// One page of the fleet page's API (GET /api/boards: every board classed and sorted trouble
// first, 100 of them as JSON) for fleets of 1,000 to 100,000 boards, and one report taken into
// the page's state. The page's answer holds the state's mutex, so it is also how long the MQTT
// loop may wait for it.
#include <benchmark/benchmark.h>

#include "fleet_page_state.h"

namespace {

constexpr int64_t kNow = 1797627062123;

fleet::PageState fleet_of(int boards) {
  fleet::PageState s(60000);
  fleet::Fleet f;
  for (int i = 0; i < boards; ++i) {
    protocol::ReportRecord r;
    r.board = "board-" + std::to_string(i);
    r.seq = i % 10 == 2 ? 4 : 1;
    r.time_ms = kNow - (i % 10 == 1 ? 600000 : 1000 + i % 5000);
    r.count = i % 7;
    const auto added = f.add(r);
    s.add_report(r, added.outcome, f.boards().at(r.board), 1);
    if (i % 10 == 0) s.set_status(r.board, fleet::BoardStatus::offline);
  }
  return s;
}

void BM_Page(benchmark::State& state) {
  const fleet::PageState s = fleet_of(int(state.range(0)));
  const fleet::PageQuery q{std::size_t(state.range(0)) / 2, 100, fleet::SortBy::trouble};
  for (auto _ : state) benchmark::DoNotOptimize(s.page(q, kNow, 1).dump());
}
BENCHMARK(BM_Page)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_AddReport(benchmark::State& state) {
  fleet::PageState s = fleet_of(1000);
  fleet::Fleet f;
  protocol::ReportRecord r;
  r.board = "board-500";
  r.time_ms = kNow;
  uint64_t seq = 0;
  for (auto _ : state) {
    r.seq = ++seq;
    const auto added = f.add(r);
    s.add_report(r, added.outcome, f.boards().at(r.board), 1);
  }
}
BENCHMARK(BM_AddReport);

}  // namespace

BENCHMARK_MAIN();
