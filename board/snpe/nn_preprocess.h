// The picture as the network takes it, made from an I420 frame in one pass over the frame: each
// plane is shrunk by averaging the source pixels that fall in each target pixel, and the small
// planes are converted to RGB floats 0..255 (BT.601, as OpenCV converts I420) straight into the
// network's input layout. Plain loops written for the compiler's vectoriser, so the same code is
// fast on x86-64 and AArch64.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "nn_backend.h"

namespace board {

class NnPreprocess {
 public:
  // frame: the width x height picture (both even); size: the network input, each side at least
  // 32 and even. Throws std::invalid_argument for other sizes.
  NnPreprocess(cv::Size frame, cv::Size size);

  // i420: the frame's planes Y, U, V one after the other; out: 3 x size floats in layout.
  void run(const uint8_t* i420, NnLayout layout, float* out);

 private:
  // Which source pixels make each target pixel along one axis: [start[i], end[i]).
  struct Bands {
    std::vector<int> start, end;
    std::vector<float> inverse;  // 1 / (end - start)
    int longest = 0;
    std::vector<uint16_t> mask;  // longest per target pixel: all ones within its band, else 0
  };
  static Bands bands(int from, int to);
  void shrink(const uint8_t* src, int src_width, const Bands& cols, const Bands& rows, float* dst);
  template <size_t Span>
  static void sum_bands(const uint16_t* sums, const Bands& cols, float row_inverse, float* out);

  cv::Size frame_, size_;
  Bands luma_cols_, luma_rows_, chroma_cols_, chroma_rows_;
  std::vector<uint16_t> sums_;
  std::vector<float> y_, u_, v_;         // the shrunk planes
  std::vector<float> cb_, cr_, row_[3];  // one row's chroma at full width, and its RGB
};

}  // namespace board
