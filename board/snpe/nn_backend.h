// The engines that run the detector's network. Each takes the picture as floats 0..255 in its own
// layout and gives the heatmap and the box sizes as [1, C, H, W] blobs, whatever it computes in.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace board {

enum class NnLayout { kNchw, kNhwc };

class NnBackend {
 public:
  virtual ~NnBackend() = default;
  virtual const char* name() const = 0;
  virtual NnLayout layout() const = 0;
  // 3 x width x height floats, RGB 0..255, written by the caller before run().
  virtual float* input() = 0;
  // heatmap [1, classes, H/4, W/4] and wh [1, 4, H/4, W/4]; they stay valid until the next run.
  // False, with *error saying why, when the network could not be run.
  virtual bool run(cv::Mat* heatmap, cv::Mat* wh, std::string* error) = 0;
  // Milliseconds per pass by kind of layer over that many passes, one kind a line; empty where
  // the backend cannot tell. For the benchmark.
  virtual std::string profile(int passes) {
    (void)passes;
    return {};
  }
};

// Each returns nullptr, with *error saying why, when the model cannot be read or run.
// threads: 1 or more. heatmap_classes: when not empty, only these heatmap channels are computed
// (where the model allows) and the others read 0. onednn: convolutions go to oneDNN where it has
// a kernel made for this processor (much faster on x86-64; on AArch64 without SVE it has none).
std::unique_ptr<NnBackend> make_xnnpack_backend(const std::string& model, cv::Size size,
                                                int threads, std::string* error,
                                                const std::vector<int>& heatmap_classes = {},
                                                bool onednn = true);
std::unique_ptr<NnBackend> make_opencv_backend(const std::string& model, cv::Size size, int threads,
                                               std::string* error);

}  // namespace board
