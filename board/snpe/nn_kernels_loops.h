// The loops of nn_kernels.h, built twice: for the processor's baseline (nn_kernels.cpp) and, on
// x86-64, with AVX2 and FMA (nn_kernels_avx2.cpp), into the namespace NN_KERNELS_SET;
// nn_kernels.cpp calls the set the processor runs. Included by those two files only.
#include <algorithm>
#include <cmath>

#include "nn_kernels.h"

namespace board::nn::NN_KERNELS_SET {

namespace {

// Changes the c channels of one pixel in place. The switch stands outside the loops, so each loop
// holds a single formula and no branch on the kind.
void apply_one(const Eltwise& op, float* x, size_t c) {
  const float a = op.a, b = op.b;
  switch (op.kind) {
    case Eltwise::kClamp:
      // The lower bound is applied first: with a = 0 and b = 6, -2 becomes 0, 4 stays 4 and 9
      // becomes 6.
      for (size_t k = 0; k < c; ++k) x[k] = std::min(std::max(x[k], a), b);
      break;
    case Eltwise::kAffine:
      for (size_t k = 0; k < c; ++k) x[k] = a * x[k] + b;
      break;
    case Eltwise::kHardSwish:
      // At -3 and below the result is 0, from 3 on it is x itself; between them x = 1 gives 1 * 4
      // / 6, about 0.67.
      for (size_t k = 0; k < c; ++k)
        x[k] = x[k] * std::min(std::max(x[k] + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
      break;
    case Eltwise::kSigmoid:
      for (size_t k = 0; k < c; ++k) x[k] = 1.0f / (1.0f + std::exp(-x[k]));
      break;
  }
}

}  // namespace

// The whole list runs on one pixel before the next, in the order given: a clamp before an affine
// op is not the same as after it.
void apply(const Eltwise* ops, size_t count, const Rows& rows) {
  for (size_t p = rows.first(); p < rows.last(); ++p)
    for (size_t i = 0; i < count; ++i) apply_one(ops[i], rows.pixel(p), rows.c);
}

void map(const Eltwise* ops, size_t count, const float* source, size_t source_stride,
         const Rows& rows) {
  for (size_t p = rows.first(); p < rows.last(); ++p) {
    float* __restrict x = rows.pixel(p);
    // p numbers pixels within the whole value, not within the band, so source must point at the
    // value's first pixel whichever rows this call handles.
    const float* y = source + p * source_stride;
    // A step that works in place skips the copy. With count 0 the copy is all that is done, which
    // is how a concatenation places its parts.
    if (x != y) std::copy(y, y + rows.c, x);
    for (size_t i = 0; i < count; ++i) apply_one(ops[i], x, rows.c);
  }
}

void combine(bool add, const float* a, size_t a_stride, const float* b, size_t b_stride,
             const Rows& rows) {
  for (size_t p = rows.first(); p < rows.last(); ++p) {
    // No __restrict here, unlike in add and scale: the result may be the same pixel as an operand,
    // since each channel is read before it is written.
    float* x = rows.pixel(p);
    const float* y = a + p * a_stride;
    const float* z = b + p * b_stride;
    if (add)
      for (size_t k = 0; k < rows.c; ++k) x[k] = y[k] + z[k];
    else
      for (size_t k = 0; k < rows.c; ++k) x[k] = y[k] * z[k];
  }
}

void add(const Rows& rows, const float* other, size_t other_stride) {
  for (size_t p = rows.first(); p < rows.last(); ++p) {
    float* __restrict x = rows.pixel(p);
    // __restrict promises that the two values do not overlap; a caller that breaks this gets
    // undefined results.
    const float* __restrict y = other + p * other_stride;
    for (size_t k = 0; k < rows.c; ++k) x[k] += y[k];
  }
}

void scale(const Rows& rows, const float* source, size_t source_stride, const float* factors) {
  for (size_t p = rows.first(); p < rows.last(); ++p) {
    float* __restrict x = rows.pixel(p);
    const float* __restrict y = source + p * source_stride;
    const float* __restrict f = factors;
    for (size_t k = 0; k < rows.c; ++k) x[k] = y[k] * f[k];
  }
}

// Adds to what sums already holds, so the caller clears its row first. Parts that run at once need
// a row each, or they would write the same floats.
void add_channel_sums(const Rows& rows, float* __restrict sums) {
  for (size_t p = rows.first(); p < rows.last(); ++p) {
    const float* __restrict x = rows.pixel(p);
    for (size_t k = 0; k < rows.c; ++k) sums[k] += x[k];
  }
}

// A panel's sums stay in registers while its weights stream past.
void multiply_vector(const float* __restrict x, size_t in, const float* __restrict panels,
                     const float* __restrict bias, size_t out, float* __restrict y) {
  // Computes y = bias + x * weights, one panel of outputs at a time. A full panel holds, for each
  // input in turn, kVectorPanel weights side by side; if that were 16, 40 outputs would take two
  // full panels and one of 8.
  for (size_t o = 0; o < out; o += kVectorPanel, panels += in * kVectorPanel) {
    if (o + kVectorPanel > out) {  // the last panel, narrower
      const size_t n = out - o;
      // The narrow panel is packed n wide without filler, hence the index i * n + k; stepping by
      // kVectorPanel would read the wrong weights.
      std::copy(bias + o, bias + out, y + o);
      for (size_t i = 0; i < in; ++i)
        for (size_t k = 0; k < n; ++k) y[o + k] += x[i] * panels[i * n + k];
      return;
    }
    float sums[kVectorPanel];
    for (size_t k = 0; k < kVectorPanel; ++k) sums[k] = bias[o + k];
    for (size_t i = 0; i < in; ++i) {
      const float xi = x[i];
      const float* __restrict row = panels + i * kVectorPanel;
      for (size_t k = 0; k < kVectorPanel; ++k) sums[k] += xi * row[k];
    }
    std::copy(sums, sums + kVectorPanel, y + o);
  }
}

// For each output row and column, ys and xs give the two source indices to blend and the weight t
// of the second.
void resize(const float* source, size_t in_w, size_t in_stride, const Bilinear& ys,
            const Bilinear& xs, const Rows& rows) {
  for (size_t y = rows.begin; y < rows.end; ++y) {
    const float* top = source + ys.lo[y] * in_w * in_stride;
    const float* bottom = source + ys.hi[y] * in_w * in_stride;
    const float ty = ys.t[y];
    for (size_t x = 0; x < rows.w; ++x) {
      const float* __restrict tl = top + xs.lo[x] * in_stride;
      const float* __restrict tr = top + xs.hi[x] * in_stride;
      const float* __restrict bl = bottom + xs.lo[x] * in_stride;
      const float* __restrict br = bottom + xs.hi[x] * in_stride;
      const float tx = xs.t[x];
      float* __restrict out = rows.pixel(y * rows.w + x);
      for (size_t k = 0; k < rows.c; ++k) {
        // Blends along the row first, then between rows: 0 and 4 at tx = 0.25 give t = 1, 8 and 8
        // give b = 8, and ty = 0.5 gives 4.5.
        const float t = tl[k] + (tr[k] - tl[k]) * tx;
        const float b = bl[k] + (br[k] - bl[k]) * tx;
        out[k] = t + (b - t) * ty;
      }
    }
  }
}

}  // namespace board::nn::NN_KERNELS_SET
