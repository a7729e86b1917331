// Convolutions as oneDNN primitives on the XNNPACK backend's NHWC buffers, where oneDNN has
// kernels made for the processor: x86-64 here, faster than XNNPACK's; on AArch64 cores without
// SVE it has only its reference code, slower than XNNPACK, and XNNPACK keeps the convolutions.
// nn_onednn.cpp is built where the build found oneDNN, nn_onednn_absent.cpp elsewhere.
//
// oneDNN runs on OpenMP, a thread pool of its own that spins after each primitive; the threadpool
// interface that would let it run on ours is not in Debian's build (2.6, built for OpenMP). So a
// convolution is cut into tiles of output rows, one primitive each, made and run with one OpenMP
// thread on the threads of our pool: OpenMP never starts its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn_conv.h"
#include "nn_plan.h"

namespace board::nn {

// The post-ops oneDNN applies of these: Debian's oneDNN 2.6 gives every eltwise post-op after
// the first the first one's parameters, so it takes the sum and one eltwise post-op.
size_t post_ops_for(const Folds& f);

class Onednn {
 public:
  Onednn();
  ~Onednn();
  Onednn(const Onednn&) = delete;
  Onednn& operator=(const Onednn&) = delete;

  // oneDNN is built in and has kernels made for this processor.
  bool available() const;
  // One tile per band of output rows, each on a stream and a scratchpad of its own (streams
  // first_stream on, for tiles of two convolutions that run at once); none when oneDNN has no
  // kernel for this convolution here. The weights are in ONNX's order.
  std::vector<Tile> convolution(const ConvJob& job, const std::vector<TileRows>& tiles,
                                size_t first_stream = 0);
  // On every thread that makes or runs oneDNN's primitives: one OpenMP thread.
  static void on_pool_thread();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace board::nn
