#include "nn_preprocess.h"

#include <algorithm>
#include <stdexcept>

namespace board {

NnPreprocess::Bands NnPreprocess::bands(int from, int to) {
  Bands b;
  for (int i = 0; i < to; ++i) {
    const int start = int(int64_t(i) * from / to);
    // Enlarging repeats the nearest pixel; shrinking never leaves a target pixel without a source.
    const int end = std::max(start + 1, int(int64_t(i + 1) * from / to));
    b.start.push_back(start);
    b.end.push_back(end);
    b.inverse.push_back(1.0f / float(end - start));
    b.longest = std::max(b.longest, end - start);
  }
  return b;
}

NnPreprocess::NnPreprocess(cv::Size frame, cv::Size size) : frame_(frame), size_(size) {
  if (frame.width < 2 || frame.height < 2 || frame.width % 2 || frame.height % 2 || size.width < 32 ||
      size.height < 32 || size.width % 2 || size.height % 2)
    throw std::invalid_argument("the frame and the input must have even sides, the input at least 32");
  luma_cols_ = bands(frame.width, size.width);
  luma_rows_ = bands(frame.height, size.height);
  chroma_cols_ = bands(frame.width / 2, size.width / 2);
  chroma_rows_ = bands(frame.height / 2, size.height / 2);
  // The column sums are 16-bit: at most 257 rows of 255.
  if (std::max(luma_rows_.longest, chroma_rows_.longest) > 257)
    throw std::invalid_argument("the input is too small for the frame");
  sums_.resize(size_t(frame.width));
  y_.resize(size_t(size.area()));
  u_.resize(size_t(size.area()) / 4);
  v_.resize(size_t(size.area()) / 4);
}

void NnPreprocess::shrink(const uint8_t* src, int src_width, const Bands& cols, const Bands& rows, float* dst) {
  uint16_t* sums = sums_.data();
  const size_t width = size_t(src_width);
  for (size_t j = 0; j < rows.start.size(); ++j) {
    const uint8_t* row = src + size_t(rows.start[j]) * width;
    for (size_t x = 0; x < width; ++x) sums[x] = row[x];
    for (int r = rows.start[j] + 1; r < rows.end[j]; ++r) {
      row = src + size_t(r) * width;
      for (size_t x = 0; x < width; ++x) sums[x] = uint16_t(sums[x] + row[x]);
    }
    const float row_inverse = rows.inverse[j];
    for (size_t i = 0; i < cols.start.size(); ++i) {
      unsigned total = 0;
      for (int x = cols.start[i]; x < cols.end[i]; ++x) total += sums[x];
      dst[j * cols.start.size() + i] = float(total) * (cols.inverse[i] * row_inverse);
    }
  }
}

void NnPreprocess::run(const uint8_t* i420, NnLayout layout, float* out) {
  const size_t luma = size_t(frame_.area());
  shrink(i420, frame_.width, luma_cols_, luma_rows_, y_.data());
  shrink(i420 + luma, frame_.width / 2, chroma_cols_, chroma_rows_, u_.data());
  shrink(i420 + luma + luma / 4, frame_.width / 2, chroma_cols_, chroma_rows_, v_.data());

  const size_t w = size_t(size_.width), h = size_t(size_.height), pixels = w * h;
  const bool planar = layout == NnLayout::kNchw;
  float* r = out;
  float* g = out + (planar ? pixels : 1);
  float* b = out + (planar ? 2 * pixels : 2);
  const size_t step = planar ? 1 : 3;
  for (size_t y = 0; y < h; ++y) {
    const float* ys = y_.data() + y * w;
    const float* us = u_.data() + (y / 2) * (w / 2);
    const float* vs = v_.data() + (y / 2) * (w / 2);
    for (size_t x = 0; x < w; ++x) {
      const float luma_part = 1.164f * (ys[x] - 16.0f);
      const float cb = us[x / 2] - 128.0f, cr = vs[x / 2] - 128.0f;
      const size_t at = (y * w + x) * step;
      r[at] = std::min(255.0f, std::max(0.0f, luma_part + 1.596f * cr));
      g[at] = std::min(255.0f, std::max(0.0f, luma_part - 0.813f * cr - 0.391f * cb));
      b[at] = std::min(255.0f, std::max(0.0f, luma_part + 2.018f * cb));
    }
  }
}

}  // namespace board
