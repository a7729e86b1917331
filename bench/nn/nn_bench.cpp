// snpe_run with the NN detector on one 1080p frame, by input size (width x height) and thread count; "fps" is
// frames per second. Needs the model of scripts/prepare-model.sh (or TRIPLINE_NN_MODEL); the
// frame is person.jpg from scripts/fetch-samples.sh when cached, else a synthetic picture.
//   build/bin/nn_bench [--benchmark_filter=...]
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_format.h"
#include "platform.h"
#include "settings.h"

namespace {

cv::Mat frame() {
  cv::Mat bgr = cv::imread(board::cache_dir() + "/samples/person.jpg");
  if (bgr.empty()) {
    bgr = cv::Mat(board::kFrameHeight, board::kFrameWidth, CV_8UC3);
    cv::randu(bgr, 0, 255);
  }
  cv::Mat big, i420;
  cv::resize(bgr, big, cv::Size(board::kFrameWidth, board::kFrameHeight));
  cv::cvtColor(big, i420, cv::COLOR_BGR2YUV_I420);
  return i420;
}

void BM_SnpeRun(benchmark::State& state) {
  setenv("TRIPLINE_DETECTOR", "nn", 1);
  const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
  setenv("TRIPLINE_NN_SIZE", size.c_str(), 1);
  setenv("TRIPLINE_NN_THREADS", std::to_string(state.range(2)).c_str(), 1);
  snpe_init();
  const cv::Mat f = frame();
  if (snpe_run(f).empty()) {
    state.SkipWithError("no detections on the frame: is the model prepared (scripts/prepare-model.sh)?");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(snpe_run(f));
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Args(benchmark::internal::Benchmark* b) {
  const long cores = long(std::thread::hardware_concurrency());
  // Square inputs stretch the 16:9 picture; the wide ones keep its shape with fewer pixels.
  const long sizes[][2] = {{320, 320}, {416, 416}, {512, 512}, {352, 192}, {416, 224}};
  for (const auto& size : sizes) {
    for (long threads : {1L, 2L, cores}) b->Args({size[0], size[1], threads});
  }
}

}  // namespace

BENCHMARK(BM_SnpeRun)->Apply(Args)->ArgNames({"width", "height", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
