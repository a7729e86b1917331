/*
 * Gives the rest of the engine one set of pixel loops and picks at run time which compiled copy of
 * them serves a call. The loops header is included here under the namespace name generic, and on
 * x86-64 a second copy named avx2 is declared by hand. Each public loop function forwards its
 * arguments unchanged through the table that loops() returns. The two helpers, bilinear and
 * vector_panels, run ahead of the loops and prepare the tables that resize and multiply_vector
 * read.
 */
#include "nn_kernels.h"

#include <algorithm>

#define NN_KERNELS_SET generic
#include "nn_kernels_loops.h"
#undef NN_KERNELS_SET

namespace board::nn {

// ONNX's coordinate transformations; a half-pixel coordinate before the first pixel reads the
// first pixel, as OpenCV dnn and XNNPACK read it.
Bilinear bilinear(size_t in, size_t out, ResizeMode mode) {
  Bilinear b;
  // With aligned corners the last output lands on the last input: 3 to 5 pixels gives 2/4 = 0.5,
  // and output 4 reads 2.0. A single output would divide by zero, so it takes ratio 0 and reads
  // pixel 0.
  const float ratio = mode == ResizeMode::kAlignCorners
                          ? (out > 1 ? float(in - 1) / float(out - 1) : 0.0f)
                          : float(in) / float(out);
  for (size_t o = 0; o < out; ++o) {
    float x = mode == ResizeMode::kHalfPixel ? (float(o) + 0.5f) * ratio - 0.5f : float(o) * ratio;
    // Must come before the cast below, since converting a negative float to size_t is undefined.
    x = std::max(x, 0.0f);
    const size_t lo = std::min(size_t(x), in - 1);
    b.lo.push_back(lo);
    // At the far edge hi equals lo, so the last pixel repeats. Half-pixel 2 to 4: output 3 is at
    // 1.25, giving lo = hi = 1.
    b.hi.push_back(std::min(lo + 1, in - 1));
    b.t.push_back(std::min(x - float(lo), 1.0f));
  }
  return b;
}

std::vector<float> vector_panels(const float* weights, size_t in, size_t out) {
  std::vector<float> panels(in * out);
  for (size_t first = 0; first < out; first += kVectorPanel) {
    const size_t width = std::min(kVectorPanel, out - first);
    for (size_t i = 0; i < in; ++i)
      for (size_t k = 0; k < width; ++k)
        panels[first * in + i * width + k] = weights[(first + k) * in + i];
  }
  return panels;
}

#if defined(__x86_64__)
// nn_kernels_avx2.cpp's set.
namespace avx2 {
void apply(const Eltwise*, size_t, const Rows&);
void map(const Eltwise*, size_t, const float*, size_t, const Rows&);
void combine(bool, const float*, size_t, const float*, size_t, const Rows&);
void add(const Rows&, const float*, size_t);
void scale(const Rows&, const float*, size_t, const float*);
void add_channel_sums(const Rows&, float*);
void multiply_vector(const float*, size_t, const float*, const float*, size_t, float*);
void resize(const float*, size_t, size_t, const Bilinear&, const Bilinear&, const Rows&);
}  // namespace avx2
#endif

namespace {

// The set of loops this processor runs, chosen once.
struct Loops {
  // Types come from the generic set, so an avx2 declaration above with another signature fails to
  // compile in the table.
  decltype(&generic::apply) apply;
  decltype(&generic::map) map;
  decltype(&generic::combine) combine;
  decltype(&generic::add) add;
  decltype(&generic::scale) scale;
  decltype(&generic::add_channel_sums) add_channel_sums;
  decltype(&generic::multiply_vector) multiply_vector;
  decltype(&generic::resize) resize;
};

const Loops& loops() {
#if defined(__x86_64__)
  // Both features are required, as a processor may report one without the other.
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  static const Loops avx2{avx2::apply,           avx2::map,
                          avx2::combine,         avx2::add,
                          avx2::scale,           avx2::add_channel_sums,
                          avx2::multiply_vector, avx2::resize};
  if (wide) return avx2;
#endif
  static const Loops base{generic::apply,           generic::map,
                          generic::combine,         generic::add,
                          generic::scale,           generic::add_channel_sums,
                          generic::multiply_vector, generic::resize};
  return base;
}

}  // namespace

void apply(const Eltwise* ops, size_t count, const Rows& rows) { loops().apply(ops, count, rows); }

void map(const Eltwise* ops, size_t count, const float* source, size_t source_stride,
         const Rows& rows) {
  loops().map(ops, count, source, source_stride, rows);
}

void combine(bool add, const float* a, size_t a_stride, const float* b, size_t b_stride,
             const Rows& rows) {
  loops().combine(add, a, a_stride, b, b_stride, rows);
}

void add(const Rows& rows, const float* other, size_t other_stride) {
  loops().add(rows, other, other_stride);
}

void scale(const Rows& rows, const float* source, size_t source_stride, const float* factors) {
  loops().scale(rows, source, source_stride, factors);
}

void add_channel_sums(const Rows& rows, float* sums) { loops().add_channel_sums(rows, sums); }

// Here weights means panels in vector_panels' order, not ONNX's [out][in].
void multiply_vector(const float* x, size_t in, const float* weights, const float* bias, size_t out,
                     float* y) {
  loops().multiply_vector(x, in, weights, bias, out, y);
}

void resize(const float* source, size_t in_w, size_t in_stride, const Bilinear& ys,
            const Bilinear& xs, const Rows& rows) {
  loops().resize(source, in_w, in_stride, ys, xs, rows);
}

}  // namespace board::nn
