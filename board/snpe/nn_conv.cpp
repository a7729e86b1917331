// The Conv entry of the operator table: any group count, with what the plan folded into it
// (a residual sum, post-ops, the squeeze-and-excite scaling of its input or output, sums for a
// pooling).
// A convolution is one step of tiles, one band of output rows per thread; each tile scales its
// input rows first and applies the remaining post-ops and sums its output rows after, while they
// are in the thread's cache. A tile's convolution is oneDNN's where it has a kernel for it, else
// XNNPACK's, made for that band of rows and run on the tile's thread. A convolution of one pixel
// is our own loop (the squeeze-and-excite's vectors).
#include "nn_conv.h"

#include <xnnpack.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "nn_kernels.h"
#include "nn_network.h"
#include "nn_ops.h"

namespace board::nn {

namespace {

const float kInf = std::numeric_limits<float>::infinity();

Rows rows_of(const Plan& plan, const Value& v, size_t begin, size_t end) {
  return {plan.at(v), size_t(v.w), size_t(v.c), v.stride, begin, end};
}

// What a tile does around its convolution.
struct Around {
  const Plan* plan;
  const Value* in;
  const Value* out;
  const Value* scale_of = nullptr;  // the squeeze-and-excite product makes the input
  const float* factors = nullptr;
  std::vector<Eltwise> rest;  // post-ops the engine does not apply
  ChannelSums* sums = nullptr;
  size_t sums_channel = 0;
  const float* out_factors = nullptr;  // the squeeze-and-excite vector that scales the output

  void before(size_t begin, size_t end) const {
    if (scale_of)
      scale(rows_of(*plan, *in, begin, end), plan->at(*scale_of), scale_of->stride, factors);
  }
  void after(size_t part, size_t begin, size_t end) const {
    if (out_factors)
      combine(false, plan->at(*out), out->stride, out_factors, 0, rows_of(*plan, *out, begin, end));
    if (!rest.empty()) apply(rest.data(), rest.size(), rows_of(*plan, *out, begin, end));
    if (!sums) return;
    float* s = sums->row(part, sums_channel);
    std::fill(s, s + out->c, 0.0f);
    add_channel_sums(rows_of(*plan, *out, begin, end), s);
  }
};

void add_tiles_step(Network& net, const onnx::NodeProto& n, const std::string& kind,
                    std::vector<Tile> tiles, std::vector<TileRows> rows, Around around,
                    bool onednn) {
  Pool* pool = &net.pool();
  net.add_step(
      n, kind,
      [pool, tiles = std::move(tiles), rows = std::move(rows), around](std::string* error) {
        std::atomic<bool> failed{false};
        std::mutex lock;
        auto tile = [&](size_t t) {
          // A 1x1 convolution (the only one whose input is scaled) reads its output's rows.
          around.before(rows[t].out_begin, rows[t].out_end);
          std::string why;
          if (!tiles[t](&why)) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failed.exchange(true)) *error = why;
          }
          around.after(t, rows[t].out_begin, rows[t].out_end);
        };
        pool->run(tiles.size(), tile);
        return !failed.load();
      },
      onednn);
}

// XNNPACK's operator for each band, single-threaded; with a sum it writes rows of its own and
// adds them to the residual.
std::vector<Tile> xnnpack_tiles(Network& net, const onnx::NodeProto& n, const ConvJob& c,
                                const std::vector<TileRows>& rows) {
  const bool clamp = c.post_ops == 1;
  const float low = clamp ? c.folds.post[0].a : -kInf, high = clamp ? c.folds.post[0].b : kInf;
  const bool sum = !c.folds.sum.empty();
  const size_t gout = size_t(c.out.c) / c.groups, gin = size_t(c.in.c) / c.groups;
  std::vector<Tile> tiles;
  for (const TileRows& t : rows) {
    const size_t out_rows = t.out_end - t.out_begin;
    float* dst = c.dst + t.out_begin * size_t(c.out.w) * c.out.stride;
    float* own = sum ? net.buffer(out_rows * size_t(c.out.w) * size_t(c.out.c)) : nullptr;
    xnn_operator_t op = nullptr;
    // Weights are packed at creation; ours can go afterwards.
    check(xnn_create_convolution2d_nhwc_f32(
              uint32_t(t.pad_top), uint32_t(c.pads[3]), uint32_t(t.pad_bottom), uint32_t(c.pads[1]),
              uint32_t(c.kernel[0]), uint32_t(c.kernel[1]), uint32_t(c.strides[0]),
              uint32_t(c.strides[1]), uint32_t(c.dilations[0]), uint32_t(c.dilations[1]),
              uint32_t(c.groups), gin, gout, c.in.stride, sum ? size_t(c.out.c) : c.out.stride,
              c.weights.data(), c.bias ? c.bias->data() : nullptr, low, high, 0, &op),
          n, "creating");
    net.own(op);
    check(xnn_setup_convolution2d_nhwc_f32(op, 1, t.in_end - t.in_begin, size_t(c.in.w),
                                           c.src + t.in_begin * size_t(c.in.w) * c.in.stride,
                                           sum ? own : dst, nullptr),
          n, "binding");
    const Rows rows_out{dst, size_t(c.out.w), size_t(c.out.c), c.out.stride, 0, out_rows};
    const std::string& node = n.name();
    tiles.push_back([op, own, rows_out, node](std::string* error) {
      const xnn_status s = xnn_run_operator(op, nullptr);
      if (s != xnn_status_success) {
        *error = "XNNPACK operator " + node + " failed, status " + std::to_string(int(s));
        return false;
      }
      if (own) add(rows_out, own, rows_out.c);
      return true;
    });
  }
  return tiles;
}

}  // namespace

TileRows tile_rows(const ConvJob& c, size_t begin, size_t end) {
  const int64_t sh = c.strides[0], kh = c.kernel[0], dh = c.dilations[0], top = c.pads[0];
  const int64_t in_h = c.in.h;
  const int64_t first = int64_t(begin) * sh - top;
  const int64_t last = (int64_t(end) - 1) * sh - top + (kh - 1) * dh + 1;
  TileRows t{begin,
             end,
             size_t(std::clamp<int64_t>(first, 0, in_h)),
             size_t(std::clamp<int64_t>(last, 0, in_h)),
             std::max<int64_t>(0, -first),
             std::max<int64_t>(0, last - in_h)};
  if (t.in_end < t.in_begin) t.in_end = t.in_begin;
  return t;
}

Value conv_shape(const Plan& plan, const onnx::NodeProto& n) {
  const Value& x = plan.value(n.input(0));
  const Constant* w = plan.constant(n.input(1));
  if (!w || w->dims.size() != 4) throw node_failure(n, "weights are not a constant 4-D tensor");
  const auto k = ints(n, "kernel_shape", {w->dims[2], w->dims[3]});
  const auto s = ints(n, "strides", {1, 1});
  const auto d = ints(n, "dilations", {1, 1});
  const auto p = ints(n, "pads", {0, 0, 0, 0});
  const int64_t group = integer(n, "group", 1);
  if (text(n, "auto_pad", "NOTSET") != "NOTSET") throw node_failure(n, "auto_pad is not supported");
  if (k.size() != 2 || s.size() != 2 || d.size() != 2 || p.size() != 4 || group < 1 ||
      w->dims[1] * group != x.c || w->dims[0] % group != 0)
    throw node_failure(n, "shapes do not fit");
  Value out;
  out.c = int(w->dims[0]);
  out.h = int((x.h + p[0] + p[2] - (d[0] * (k[0] - 1) + 1)) / s[0] + 1);
  out.w = int((x.w + p[1] + p[3] - (d[1] * (k[1] - 1) + 1)) / s[1] + 1);
  if (out.h < 1 || out.w < 1) throw node_failure(n, "the input is too small");
  return out;
}

ConvJob ConvSetup::job(const Plan& plan) const {
  return {*in,
          *out,
          plan.at(*in),
          plan.at(*out),
          groups,
          kernel,
          strides,
          dilations,
          pads,
          weights,
          has_bias ? &bias : nullptr,
          *folds,
          0};
}

ConvSetup conv_setup(const Plan& plan, const onnx::NodeProto& n, int node) {
  ConvSetup c;
  c.in = &plan.value(n.input(0));
  c.out = &plan.value(n.output(0));
  c.folds = &plan.folds(node);
  const Constant& w = *plan.constant(n.input(1));
  c.has_bias = n.input_size() > 2 && !n.input(2).empty();
  const Constant* b = c.has_bias ? plan.constant(n.input(2)) : nullptr;
  if (c.has_bias && (!b || b->data.size() != size_t(w.dims[0])))
    throw node_failure(n, "the bias is not a constant of one value per output channel");
  c.kernel = ints(n, "kernel_shape", {w.dims[2], w.dims[3]});
  c.strides = ints(n, "strides", {1, 1});
  c.dilations = ints(n, "dilations", {1, 1});
  c.pads = ints(n, "pads", {0, 0, 0, 0});
  c.groups = size_t(integer(n, "group", 1));
  c.kh = size_t(c.kernel[0]), c.kw = size_t(c.kernel[1]), c.gin = size_t(w.dims[1]);
  const Value& in = *c.in;
  const Value& out = *c.out;
  for (size_t o = 0; o < size_t(out.c); ++o)
    c.channels.push_back(node == plan.pruned_conv() ? size_t(plan.heat_classes()[o]) : o);
  if (b)
    for (size_t o : c.channels) c.bias.push_back(b->data[o]);
  c.kind = "Conv " + std::to_string(c.kh) + "x" + std::to_string(c.kw) +
           (c.strides[0] > 1 ? " stride 2" : "") +
           (c.groups == size_t(in.c) && c.gin == 1 && c.groups > 1 ? " depthwise" : "") +
           (in.h == 1 && in.w == 1 ? " (squeeze-excite)" : "");
  c.macs = double(out.pixels()) * double(out.c) * double(c.gin * c.kh * c.kw);
  const size_t per_output = c.gin * c.kh * c.kw;
  for (size_t o : c.channels)
    c.weights.insert(c.weights.end(), w.data.begin() + long(o * per_output),
                     w.data.begin() + long((o + 1) * per_output));
  return c;
}

namespace {

// A 1x1 convolution of one pixel (the squeeze-and-excite's): a vector through the weights, its
// output channels shared out over the threads, the weights laid out in the order they are read.
// oneDNN's kernels, made for images, read them on one thread. False for any other convolution.
bool vector_build(Network& net, const onnx::NodeProto& n, const ConvSetup& c) {
  const Folds& f = *c.folds;
  const bool one_pixel = c.in->pixels() == 1 && c.out->pixels() == 1 && c.kh == 1 && c.kw == 1;
  const bool unpadded = std::all_of(c.pads.begin(), c.pads.end(), [](int64_t p) { return p == 0; });
  if (!one_pixel || !unpadded || c.groups != 1 || !f.sum.empty() || !f.scale.empty() ||
      !f.out_scale.empty() || f.sums_for >= 0)
    return false;
  const Plan& plan = net.plan();
  const size_t in = c.gin, out = c.channels.size();
  const size_t panels = (out + kVectorPanel - 1) / kVectorPanel;
  std::vector<float> weights = vector_panels(c.weights.data(), in, out);
  std::vector<float> bias = c.has_bias ? c.bias : std::vector<float>(out, 0.0f);
  const float* x = plan.at(*c.in);
  float* y = plan.at(*c.out);
  // Whole panels a part; the small vectors stay on the calling thread.
  net.add_rows_step(n, c.kind, panels, net.parts_for(c.macs, panels),
                    [x, y, in, out, weights = std::move(weights), bias = std::move(bias),
                     post = f.post](size_t, size_t begin, size_t end) {
                      const size_t first = begin * kVectorPanel;
                      const size_t last = std::min(out, end * kVectorPanel);
                      if (first >= last) return;
                      multiply_vector(x, in, weights.data() + first * in, bias.data() + first,
                                      last - first, y + first);
                      if (!post.empty())
                        apply(post.data(), post.size(), {y + first, 1, last - first, out, 0, 1});
                    });
  net.count_macs(c.macs);
  return true;
}

void conv_build_alone(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  ConvSetup c = conv_setup(plan, n, node);
  if (vector_build(net, n, c)) return;
  const Value& in = *c.in;
  const Value& out = *c.out;
  const Folds& f = *c.folds;
  Around around{&plan, &in, &out, nullptr, nullptr, {}, nullptr, f.sums_channel};
  if (!f.scale.empty()) {
    around.scale_of = &plan.value(f.scale_of);
    around.factors = plan.at(plan.value(f.scale));
  }
  if (!f.out_scale.empty()) around.out_factors = plan.at(plan.value(f.out_scale));
  ConvJob job = c.job(plan);
  std::vector<TileRows> rows;
  const size_t parts = net.parts_for(c.macs, size_t(out.h));
  for (size_t t = 0; t < parts; ++t)
    rows.push_back(tile_rows(job, size_t(out.h) * t / parts, size_t(out.h) * (t + 1) / parts));
  for (const TileRows& t : rows)
    if (t.in_end == t.in_begin) rows = {tile_rows(job, 0, size_t(out.h))};  // padding only
  if (f.sums_for >= 0) {
    around.sums = &net.sums(f.sums_for, f.sums_channels, rows.size());
  }
  if (net.onednn() && c.macs >= Network::kSmallWork) {
    job.post_ops = post_ops_for(f);
    job.out_factors = around.out_factors;
    auto tiles = net.onednn()->convolution(job, rows);
    job.out_factors = nullptr;
    if (!tiles.empty()) {
      around.out_factors = nullptr;  // a post-op of oneDNN's
      around.rest.assign(f.post.begin() + long(job.post_ops), f.post.end());
      add_tiles_step(net, n, c.kind + " (oneDNN)", std::move(tiles), std::move(rows), around, true);
      net.count_macs(c.macs);
      return;
    }
  }
  // XNNPACK takes the weights as [groups, out, kh, kw, in], and a clamp as its only post-op.
  const Constant& w = *plan.constant(n.input(1));
  const size_t gin = c.gin, kh = c.kh, kw = c.kw;
  for (size_t o = 0; o < c.channels.size(); ++o)
    for (size_t i = 0; i < gin; ++i)
      for (size_t y = 0; y < kh; ++y)
        for (size_t x = 0; x < kw; ++x)
          c.weights[((o * kh + y) * kw + x) * gin + i] =
              w.data[((c.channels[o] * gin + i) * kh + y) * kw + x];
  job.post_ops =
      f.sum.empty() && f.out_scale.empty() && !f.post.empty() && f.post[0].kind == Eltwise::kClamp
          ? 1
          : 0;
  around.rest.assign(f.post.begin() + long(job.post_ops), f.post.end());
  auto tiles = xnnpack_tiles(net, n, job, rows);
  add_tiles_step(net, n, c.kind, std::move(tiles), std::move(rows), around, false);
  net.count_macs(c.macs);
}

}  // namespace

// A depthwise convolution with its expansion folded in: both in one step where that pays, else
// the expansion first, as the graph has it.
void conv_build(Network& net, const onnx::NodeProto& n, int node) {
  const int expansion = net.plan().folds(node).expansion;
  if (expansion >= 0 && expansion_build(net, n, node)) return;
  if (expansion >= 0) conv_build_alone(net, net.node(expansion), expansion);
  conv_build_alone(net, n, node);
}

}  // namespace board::nn
