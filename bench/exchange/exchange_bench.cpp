// shm_read's cost against a plain memcpy of one frame (3,110,400 bytes) on the same machine.
// Both copy from a source that was just written, so the caches start alike; the ratio
// shm_read / memcpy is the figure of interest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "exchange_producer.h"
#include "frame_format.h"
#include "platform.h"

namespace {

const std::string kName = "/tripline-bench-" + std::to_string(::getpid());

void BM_PlainMemcpy(benchmark::State& state) {
  std::vector<char> source(protocol::kFrameBytes), target(protocol::kFrameBytes);
  char fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(source.data(), ++fill, source.size());
    state.ResumeTiming();
    std::memcpy(target.data(), source.data(), target.size());
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(protocol::kFrameBytes));
}
BENCHMARK(BM_PlainMemcpy)->UseRealTime();

void BM_ShmRead(benchmark::State& state) {
  static protocol::ExchangeProducer producer(kName, false);
  std::vector<uint8_t> frame(protocol::kFrameBytes);
  std::vector<char> buffer(protocol::kFrameBytes);
  shm_init();
  uint8_t fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(frame.data(), ++fill, frame.size());
    producer.write(frame.data());
    state.ResumeTiming();
    shm_read(buffer.data());
    shm_pop();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(protocol::kFrameBytes));
}
BENCHMARK(BM_ShmRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The emulation reads its exchange name from the environment; a name of our own.
  ::setenv("TRIPLINE_SHM_NAME", kName.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::shm_unlink(kName.c_str());
  return 0;
}
