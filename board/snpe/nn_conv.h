// One convolution as the plan has it, for the engines that compute it tile by tile: a tile is a
// band of output rows, computed by one thread (oneDNN's primitive or XNNPACK's operator made for
// that band), so that the tiles of a convolution run side by side on the pool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nn_plan.h"

namespace board::nn {

struct ConvJob {
  const Value& in;
  const Value& out;
  float* src;
  float* dst;
  size_t groups;
  std::vector<int64_t> kernel, strides, dilations, pads;  // ONNX's attributes
  const std::vector<float>& weights;  // ONNX's order [out, in, kh, kw], or XNNPACK's
  const std::vector<float>* bias;     // one per output channel, or nullptr
  const Folds& folds;                 // the sum of what dst holds first (the residual), post-ops
  size_t post_ops;                    // how many of folds.post the engine applies
  // Where set, the engine multiplies each output channel by its factor first (Folds::out_scale).
  const float* out_factors = nullptr;
};

// Output rows [out_begin, out_end) read input rows [in_begin, in_end), with padding standing in
// for the rows outside the input. src and dst, when set, hold the tile's first input and output
// row instead of the job's buffers (a buffer of the tile's own, laid out as the value).
struct TileRows {
  size_t out_begin, out_end, in_begin, in_end;
  int64_t pad_top, pad_bottom;
  const float* src = nullptr;
  float* dst = nullptr;
};
// in_end == in_begin when the rows read only padding.
TileRows tile_rows(const ConvJob& c, size_t begin, size_t end);

// Computes its tile: the convolution, the sum and folds.post[0, post_ops). False, with the
// reason, when the library failed.
using Tile = std::function<bool(std::string* error)>;

// A Conv node as the builder computes it: its shapes, the output channels computed (all, or the
// classes asked for) with their weights in ONNX's order and their biases.
struct ConvSetup {
  const Value* in = nullptr;
  const Value* out = nullptr;
  const Folds* folds = nullptr;
  size_t groups = 1, kh = 1, kw = 1, gin = 1;
  std::vector<int64_t> kernel, strides, dilations, pads;
  std::vector<size_t> channels;
  std::vector<float> weights, bias;
  bool has_bias = false;
  std::string kind;  // for the profile
  double macs = 0;
  // The job over the setup's members: it lives no longer than the setup.
  ConvJob job(const Plan& plan) const;
};
ConvSetup conv_setup(const Plan& plan, const onnx::NodeProto& n, int node);

class Network;
// An expansion and its depthwise convolution (Folds::expansion) as one step, band by band
// (nn_expand.cpp); false, having added nothing, where that does not pay or cannot be made.
bool expansion_build(Network& net, const onnx::NodeProto& depthwise, int node);

}  // namespace board::nn
