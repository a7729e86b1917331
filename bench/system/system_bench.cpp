// The system's own costs: track per call, decoding per record, one report against a local
// receiver on the telemetry port, and one pass of the frame loop over a detector that finds nothing
// (which must allocate nothing once warm). Run by hand from build/bin.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "detection_record.h"
#include "endpoints.h"
#include "pipeline.h"
#include "platform.h"
#include "telemetry.h"
#include "tracker.h"

// Counts every allocation of the process, to show the frame loop makes none per pass.
static std::atomic<long> allocations{0};
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// A board that has a frame at once and never detects anything.
static int64_t fake_clock = 0;
void shm_init() {}
void shm_read(char*) {}
void shm_pop() {}
void snpe_init() {}
std::vector<std::vector<float>> snpe_run(cv::Mat) { return {}; }
void ret_write(std::vector<int> boxes) { benchmark::DoNotOptimize(boxes.data()); }
void dump_write() {}
int64_t getms() { return fake_clock; }

namespace {

void BM_Track(benchmark::State& state) {
  tracker_reset_for_tests();
  line_left = 300;
  line_right = 900;
  int32_t x = 280;
  for (auto _ : state) {
    track(x, 500);
    x = x >= 940 ? 280 : x + 20;  // walks over both lines, matching every step
  }
  benchmark::DoNotOptimize(dax_telemetry_count);
  tracker_reset_for_tests();
}
BENCHMARK(BM_Track);

void BM_DecodePerRecord(benchmark::State& state) {
  tracker_reset_for_tests();
  protocol::DetectionList detections;
  for (int i = 0; i < state.range(0); ++i) {
    const float f = 0.01f * float(i % 90);
    detections.push_back({0, 0.9f, 0, f, f, f + 0.05f, f + 0.05f});
  }
  // The dec[] log lines go nowhere, so the figure is the step's own work plus formatting.
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  for (auto _ : state) decode_detections(detections);
  std::fclose(stdout);
  stdout = saved;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodePerRecord)->Arg(1)->Arg(8)->Arg(64);

void BM_DecodePosition(benchmark::State& state) {
  float f = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_position(f, kPictureWidth));
    f += 0.001f;
    if (f > 1.2f) f = -0.2f;
  }
}
BENCHMARK(BM_DecodePosition);

// One report, four connections, against an idle receiver thread that reads each message whole.
void BM_Report(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = protocol::loopback_address(protocol::kTelemetryPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    state.SkipWithError("the telemetry port is taken");
    close(listener);
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  std::thread receiver([&] {
    char buffer[kMessageSize];
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      while (fd >= 0 && recv(fd, buffer, sizeof buffer, MSG_WAITALL) > 0) {
      }
      if (fd >= 0) close(fd);
      ++received;
    }
  });
  socket_init();
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  int64_t start = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    fake_clock = start + 10001;
    report_step(1, start);
    // Reports come ten seconds apart: let the receiver drain before the next one, or a backlog
    // that the benchmark itself piles up would be measured instead of one report.
    state.PauseTiming();
    sent += 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (received < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    state.ResumeTiming();
  }
  std::fclose(stdout);
  stdout = saved;
  stop = true;
  receiver.join();
  close(listener);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMicrosecond);

void BM_FramePassNoDetections(benchmark::State& state) {
  char* buffer = static_cast<char*>(std::malloc(kFrameBytes));
  protocol::DetectionList detections;
  int64_t start = 0;
  fake_clock = 0;
  frame_pass(buffer, detections, start);  // warm
  const long before = allocations.load();
  for (auto _ : state) frame_pass(buffer, detections, start);
  state.counters["allocs_per_pass"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
  std::free(buffer);
}
BENCHMARK(BM_FramePassNoDetections);

}  // namespace

BENCHMARK_MAIN();
