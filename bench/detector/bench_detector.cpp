// Cost of the motion detector per 1080p frame on one core, on a scene with moving objects.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <vector>

#include "detector.h"
#include "frame_format.h"
#include "scene.h"

// The frames are rendered before the timed loop, so only detection is measured. One detector sees
// them in order and starts over after the 64th, where the scene jumps back to its beginning.
static void BM_MotionDetectorPerFrame(benchmark::State& state) {
  // Keeps OpenCV from spreading its work over several cores, as the figure is meant for one.
  cv::setNumThreads(1);
  framesource::Scene scene = framesource::random_scene(7, int(state.range(0)));
  scene.noise = 6;
  constexpr int kFrames = 64;
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(protocol::kFrameBytes));
  for (int f = 0; f < kFrames; ++f)
    framesource::render_i420(scene, f, frames[std::size_t(f)].data());
  auto detector = board::make_motion_detector();
  int f = 0;
  for (auto _ : state) {
    cv::Mat frame(protocol::kFrameRows, protocol::kFrameWidth, CV_8UC1,
                  frames[std::size_t(f)].data());
    benchmark::DoNotOptimize(detector->detect(frame));
    f = (f + 1) % kFrames;
  }
}
BENCHMARK(BM_MotionDetectorPerFrame)->Arg(0)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
