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
  for (int i = 0; i < to; ++i)
    for (int k = 0; k < b.longest; ++k)
      b.mask.push_back(k < b.end[size_t(i)] - b.start[size_t(i)] ? 0xffff : 0);
  return b;
}

NnPreprocess::NnPreprocess(cv::Size frame, cv::Size size) : frame_(frame), size_(size) {
  if (frame.width < 2 || frame.height < 2 || frame.width % 2 || frame.height % 2 ||
      size.width < 32 || size.height < 32 || size.width % 2 || size.height % 2)
    throw std::invalid_argument(
        "the frame and the input must have even sides, the input at least 32");
  luma_cols_ = bands(frame.width, size.width);
  luma_rows_ = bands(frame.height, size.height);
  chroma_cols_ = bands(frame.width / 2, size.width / 2);
  chroma_rows_ = bands(frame.height / 2, size.height / 2);
  // The column sums are 16-bit: at most 257 rows of 255.
  if (std::max(luma_rows_.longest, chroma_rows_.longest) > 257)
    throw std::invalid_argument("the input is too small for the frame");
  // Room past the last column for the masked reads of the last band.
  sums_.assign(size_t(frame.width + std::max({luma_cols_.longest, chroma_cols_.longest, 8})), 0);
  y_.resize(size_t(size.area()));
  cb_.resize(size_t(size.width));
  cr_.resize(size_t(size.width));
  for (auto& row : row_) row.resize(size_t(size.width));
  u_.resize(size_t(size.area()) / 4);
  v_.resize(size_t(size.area()) / 4);
}

void NnPreprocess::shrink(const uint8_t* src, int src_width, const Bands& cols, const Bands& rows,
                          float* dst) {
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
    float* out = dst + j * cols.start.size();
    if (cols.longest <= 4)
      sum_bands<4>(sums, cols, row_inverse, out);
    else if (cols.longest <= 8)
      sum_bands<8>(sums, cols, row_inverse, out);
    else
      sum_bands<0>(sums, cols, row_inverse, out);
  }
}

// Every target pixel adds the same number of sums, those past its band masked off: a loop of
// fixed length (Span, or the longest band when Span is 0) that the compiler unrolls, where a loop
// of the band's own length costs a mispredicted branch for most pixels.
template <size_t Span>
void NnPreprocess::sum_bands(const uint16_t* sums, const Bands& cols, float row_inverse,
                             float* out) {
  const size_t span = Span ? Span : size_t(cols.longest);
  const uint16_t* mask = cols.mask.data();
  for (size_t i = 0; i < cols.start.size(); ++i) {
    const uint16_t* s = sums + cols.start[i];
    const uint16_t* m = mask + i * size_t(cols.longest);
    unsigned total = 0;
    for (size_t k = 0; k < span; ++k)
      total += unsigned(s[k] & (k < size_t(cols.longest) ? m[k] : 0));
    out[i] = float(total) * (cols.inverse[i] * row_inverse);
  }
}

namespace {

// BT.601 with studio-range luma, as OpenCV converts I420. Restricted pointers: the vectoriser
// gives up on the aliasing checks of seven arrays.
void convert_row(const float* __restrict ys, const float* __restrict cb, const float* __restrict cr,
                 size_t w, float* __restrict r, float* __restrict g, float* __restrict b) {
  for (size_t x = 0; x < w; ++x) {
    const float lum = 1.164f * (ys[x] - 16.0f);
    r[x] = std::min(255.0f, std::max(0.0f, lum + 1.596f * cr[x]));
    g[x] = std::min(255.0f, std::max(0.0f, lum - 0.813f * cr[x] - 0.391f * cb[x]));
    b[x] = std::min(255.0f, std::max(0.0f, lum + 2.018f * cb[x]));
  }
}

}  // namespace

void NnPreprocess::run(const uint8_t* i420, NnLayout layout, float* out) {
  const size_t luma = size_t(frame_.area());
  shrink(i420, frame_.width, luma_cols_, luma_rows_, y_.data());
  shrink(i420 + luma, frame_.width / 2, chroma_cols_, chroma_rows_, u_.data());
  shrink(i420 + luma + luma / 4, frame_.width / 2, chroma_cols_, chroma_rows_, v_.data());

  const size_t w = size_t(size_.width), h = size_t(size_.height), pixels = w * h;
  float* cb = cb_.data();
  float* cr = cr_.data();
  float* rgb[3] = {row_[0].data(), row_[1].data(), row_[2].data()};
  for (size_t y = 0; y < h; ++y) {
    const float* ys = y_.data() + y * w;
    const float* us = u_.data() + (y / 2) * (w / 2);
    const float* vs = v_.data() + (y / 2) * (w / 2);
    // Each chroma sample serves two pixels of the row: spread first, so that the loop below
    // runs over plain rows and vectorises.
    for (size_t x = 0; x < w / 2; ++x) {
      cb[2 * x] = cb[2 * x + 1] = us[x] - 128.0f;
      cr[2 * x] = cr[2 * x + 1] = vs[x] - 128.0f;
    }
    float* r = layout == NnLayout::kNchw ? out + y * w : rgb[0];
    float* g = layout == NnLayout::kNchw ? out + pixels + y * w : rgb[1];
    float* b = layout == NnLayout::kNchw ? out + 2 * pixels + y * w : rgb[2];
    convert_row(ys, cb, cr, w, r, g, b);
    if (layout == NnLayout::kNhwc) {
      float* o = out + y * w * 3;
      for (size_t x = 0; x < w; ++x) {
        o[3 * x] = r[x];
        o[3 * x + 1] = g[x];
        o[3 * x + 2] = b[x];
      }
    }
  }
}

}  // namespace board
