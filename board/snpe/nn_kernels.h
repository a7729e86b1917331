// Our own loops over NHWC pixels, for what XNNPACK and oneDNN do not do within their operators:
// the element-wise steps folded into a convolution where XNNPACK runs it, a residual sum, the
// squeeze-and-excite scaling and its vectors, per-channel sums and bilinear resizing. Each works on
// a range of rows (or of output channels), so that a step spreads them over the pool's threads.
// Plain loops written for the compiler's vectoriser (built with -O3), so the same code is fast on
// x86-64 and AArch64.
#pragma once

#include <cstddef>
#include <vector>

#include "nn_plan.h"

namespace board::nn {

// Rows [begin, end) of an h x w image of c channels, pixel p at data + p * stride.
struct Rows {
  float* data;
  size_t w, c, stride;
  size_t begin, end;
  float* pixel(size_t p) const { return data + p * stride; }
  size_t first() const { return begin * w; }
  size_t last() const { return end * w; }
};

// The element-wise steps, in order, on every value of the rows.
void apply(const Eltwise* ops, size_t count, const Rows& rows);
// rows = ops(source), source's pixels through its own stride.
void map(const Eltwise* ops, size_t count, const float* source, size_t source_stride,
         const Rows& rows);
// rows = a + b or a * b; a stride of 0 repeats one pixel (a vector of channels) over all.
void combine(bool add, const float* a, size_t a_stride, const float* b, size_t b_stride,
             const Rows& rows);
// rows += other (same rows of a value of the same shape).
void add(const Rows& rows, const float* other, size_t other_stride);
// rows = source * scale: one factor per channel.
void scale(const Rows& rows, const float* source, size_t source_stride, const float* factors);
// sums[k] += value of channel k, over the rows.
void add_channel_sums(const Rows& rows, float* sums);
// A 1x1 convolution of one pixel: y = bias + weights x. Its weights (read once a pass, mostly
// from memory) in the order the loop reads them: panels of kVectorPanel output channels (the
// last one narrower), each [in][its outputs] and contiguous.
constexpr size_t kVectorPanel = 32;
// The panels of ONNX's weights [out][in].
std::vector<float> vector_panels(const float* weights, size_t in, size_t out);
// out values of y from panels (those of a whole weights tensor, from any panel on).
void multiply_vector(const float* x, size_t in, const float* panels, const float* bias, size_t out,
                     float* y);

// Where a bilinear resize takes each output pixel along one axis: between lo and hi, t of the way.
struct Bilinear {
  std::vector<size_t> lo, hi;
  std::vector<float> t;
};
enum class ResizeMode { kAsymmetric, kHalfPixel, kAlignCorners };
Bilinear bilinear(size_t in, size_t out, ResizeMode mode);
// Output rows [rows.begin, rows.end) of the resize of source (in_w pixels a row).
void resize(const float* source, size_t in_w, size_t in_stride, const Bilinear& ys,
            const Bilinear& xs, const Rows& rows);

}  // namespace board::nn
