// The nn detector on one 1080p frame (snpe_run's work: pre-processing, network, decoding), by
// backend, input size (width x height) and thread count, and the fused pre-processing alone.
// "fps" is frames per second; at the end a table puts both backends side by side with their
// ratio. --profile prints where the XNNPACK backend's time goes, by kind of layer. --network
// times the XNNPACK backend's network alone, as scripts/bench-nn-peers.sh compares it with ONNX
// Runtime: --network WxH --threads N --passes N [--all-classes] prints "MS ms" a pass;
// --gap-ms G waits that long before each pass, as passes come at a camera's pace (40 at 25 fps),
// and times the passes alone.
// Needs the model of scripts/prepare-model.sh (or TRIPLINE_NN_MODEL); the frame is person.jpg
// from scripts/fetch-samples.sh when cached, else a synthetic picture.
//   taskset -c 12,13 build/bin/nn_bench [--profile] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "detector.h"
#include "frame_format.h"
#include "nn_backend.h"
#include "nn_decode.h"
#include "nn_preprocess.h"
#include "platform.h"
#include "settings.h"

namespace {

const char* const kBackends[] = {"opencv", "xnnpack-only", "xnnpack"};

cv::Mat frame() {
  cv::Mat bgr = cv::imread(board::cache_dir() + "/samples/person.jpg");
  if (bgr.empty()) {
    bgr = cv::Mat(protocol::kFrameHeight, protocol::kFrameWidth, CV_8UC3);
    cv::randu(bgr, 0, 255);
  }
  cv::Mat big, i420;
  cv::resize(bgr, big, cv::Size(protocol::kFrameWidth, protocol::kFrameHeight));
  cv::cvtColor(big, i420, cv::COLOR_BGR2YUV_I420);
  return i420;
}

// fps by (width, height, threads) and backend, for the table at the end.
std::map<std::tuple<long, long, long>, std::map<std::string, double>> measured;

void BM_Detector(benchmark::State& state) {
  const std::string backend = kBackends[state.range(0)];
  const long width = state.range(1), height = state.range(2), threads = state.range(3);
  setenv("TRIPLINE_NN_BACKEND", backend.c_str(), 1);
  setenv("TRIPLINE_NN_SIZE", (std::to_string(width) + "x" + std::to_string(height)).c_str(), 1);
  setenv("TRIPLINE_NN_THREADS", std::to_string(threads).c_str(), 1);
  auto detector = board::make_nn_detector();
  const cv::Mat f = frame();
  if (!detector || detector->detect(f).empty()) {
    state.SkipWithError(
        "no detections on the frame: is the model prepared (scripts/prepare-model.sh)?");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(detector->detect(f));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  measured[{width, height, threads}][backend] = double(state.iterations()) / seconds;
}

// The goals are set at 352x192 and 512x512, on one and on two threads.
void DetectorArgs(benchmark::internal::Benchmark* b) {
  const long sizes[][2] = {{352, 192}, {512, 512}};
  for (const auto& size : sizes)
    for (long threads : {1L, 2L})
      for (long backend : {0L, 1L, 2L}) b->Args({backend, size[0], size[1], threads});
}

// From the 1080p I420 frame to the network's NHWC input, on the calling thread.
void BM_Preprocess(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  board::NnPreprocess preprocess(cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), size);
  const cv::Mat f = frame();
  std::vector<float> input(size_t(size.area()) * 3);
  for (auto _ : state) {
    preprocess.run(f.ptr(), board::NnLayout::kNhwc, input.data());
    benchmark::DoNotOptimize(input.data());
    benchmark::ClobberMemory();
  }
}

void print_table() {
  if (measured.empty()) return;
  std::printf("\n%-9s %-7s %10s %12s %10s %7s\n", "input", "threads", "opencv", "xnnpack-only",
              "xnnpack", "ratio");
  for (const auto& [key, fps] : measured) {
    const auto& [width, height, threads] = key;
    const auto get = [&](const char* backend) {
      const auto it = fps.find(backend);
      return it == fps.end() ? 0.0 : it->second;
    };
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::printf("%-9s %-7ld %10.1f %12.1f %10.1f", size.c_str(), threads, get("opencv"),
                get("xnnpack-only"), get("xnnpack"));
    if (get("opencv") > 0 && get("xnnpack") > 0)
      std::printf(" %6.2fx\n", get("xnnpack") / get("opencv"));
    else
      std::printf(" %7s\n", "-");
  }
}

// Per kind of layer, over 200 passes of the network alone, at each goal size on 2 threads: the
// person class as the detector runs, or all classes as ONNX Runtime computes them.
void print_profile(bool all_classes) {
  for (const cv::Size size : {cv::Size(352, 192), cv::Size(512, 512)}) {
    std::string error;
    const std::string model =
        board::env_or("TRIPLINE_NN_MODEL", board::cache_dir() + "/model/centernet.onnx");
    auto backend = board::make_xnnpack_backend(
        model, size, 2, &error, all_classes ? std::vector<int>{} : std::vector<int>{0});
    if (!backend) {
      std::printf("profile: %s\n", error.c_str());
      return;
    }
    std::printf("\nXNNPACK, %dx%d, 2 threads, %s, ms per pass by kind of layer:\n%s", size.width,
                size.height, all_classes ? "all classes" : "person", backend->profile(200).c_str());
  }
}

// The network alone on a random input: the mean of passes after a warm-up, in milliseconds.
int time_network(int argc, char** argv) {
  int width = 0, height = 0, threads = 2, passes = 100;
  double gap_ms = 0;
  bool all_classes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--network" && has_value && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2)
      ++i;
    else if (a == "--threads" && has_value)
      threads = std::atoi(argv[++i]);
    else if (a == "--passes" && has_value)
      passes = std::atoi(argv[++i]);
    else if (a == "--all-classes")
      all_classes = true;
    else if (a == "--gap-ms" && has_value) {
      char* end = nullptr;
      gap_ms = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0') gap_ms = -1;  // not a number: refused below
    } else {
      std::fprintf(stderr, "nn_bench: unknown or incomplete option %s\n", a.c_str());
      return 2;
    }
  }
  cv::Size size;
  if (!board::parse_input_size(std::to_string(width) + "x" + std::to_string(height), &size) ||
      threads < 1 || passes < 1 || !(gap_ms >= 0 && gap_ms <= 1e6)) {
    std::fprintf(
        stderr,
        "nn_bench: --network WxH in multiples of 32, --threads and --passes above 0, --gap-ms "
        "from 0 to 1000000\n");
    return 2;
  }
  std::string error;
  const std::string model =
      board::env_or("TRIPLINE_NN_MODEL", board::cache_dir() + "/model/centernet.onnx");
  // All classes: the work ONNX Runtime does on the same file; the detector computes only person.
  auto backend = board::make_xnnpack_backend(
      model, size, threads, &error, all_classes ? std::vector<int>{} : std::vector<int>{0});
  if (!backend) {
    std::fprintf(stderr, "nn_bench: %s\n", error.c_str());
    return 1;
  }
  cv::Mat input(1, size.area() * 3, CV_32F);
  cv::randu(input, 0, 255);
  std::copy_n(input.ptr<float>(), input.total(), backend->input());
  cv::Mat heatmap, wh;
  for (int i = 0; i < 20; ++i)
    if (!backend->run(&heatmap, &wh, &error)) {
      std::fprintf(stderr, "nn_bench: %s\n", error.c_str());
      return 1;
    }
  double seconds = 0;
  for (int i = 0; i < passes; ++i) {
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap_ms));
    const auto start = std::chrono::steady_clock::now();
    backend->run(&heatmap, &wh, &error);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("%.3f ms\n", 1e3 * seconds / passes);
  return 0;
}

}  // namespace

BENCHMARK(BM_Detector)
    ->Apply(DetectorArgs)
    ->ArgNames({"backend", "width", "height", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Preprocess)
    ->Args({352, 192})
    ->Args({512, 512})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  bool profile = false, all_classes = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--network") == 0) return time_network(argc, argv);
    if (std::strcmp(argv[i], "--help") == 0)
      std::printf(
          "nn_bench [--profile [--all-classes]] [Google Benchmark options]: the nn detector by "
          "backend, size and "
          "threads\n"
          "nn_bench --network WxH [--threads N] [--passes N] [--all-classes] [--gap-ms G]: the "
          "network alone, ms a pass (G ms idle before each)\n");
    const bool all = std::strcmp(argv[i], "--all-classes") == 0;
    if (std::strcmp(argv[i], "--profile") == 0 || all) {
      profile = profile || !all;
      all_classes = all_classes || all;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (profile) {
    print_profile(all_classes);
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
