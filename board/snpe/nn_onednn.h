// Convolutions as oneDNN primitives on the XNNPACK backend's NHWC buffers, where oneDNN has
// kernels made for the processor: x86-64 here, two to three times as fast as XNNPACK's; on
// AArch64 cores without SVE it has only its reference code, slower than XNNPACK, and XNNPACK
// keeps the convolutions. nn_onednn.cpp is built where the build found oneDNN,
// nn_onednn_absent.cpp elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nn_plan.h"

namespace board::nn {

struct ConvSpec {
  const Value& in;
  const Value& out;
  float* src;
  float* dst;
  size_t groups;
  std::vector<int64_t> kernel, strides, dilations, pads;  // ONNX's attributes
  bool relu, hardswish;                                   // the post-op, if any
  const std::vector<float>& weights;                      // ONNX's order, [out, in, kh, kw]
  const std::vector<float>* bias;                         // one per output channel, or nullptr
};

class Onednn {
 public:
  // threads: oneDNN's threads for every pass.
  explicit Onednn(int threads);
  ~Onednn();
  Onednn(const Onednn&) = delete;
  Onednn& operator=(const Onednn&) = delete;

  // oneDNN is built in and has kernels made for this processor.
  bool available() const;
  // The convolution's pass, or an empty function when oneDNN has no kernel for it here.
  std::function<bool(std::string* error)> convolution(const ConvSpec& spec);
  // On the calling thread before each pass: oneDNN's thread count is that thread's setting.
  void before_pass();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace board::nn
