// The operator table: for each ONNX operation the XNNPACK backend runs, the shape of its output
// and the steps it becomes. Sizes come from the plan, buffers from the plan's storages; each step
// is bound to its buffers here, once. Besides the convolutions (nn_conv.cpp) every step is one of
// our own loops over rows (nn_kernels.h), spread over the pool.
#include "nn_ops.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "nn_kernels.h"
#include "nn_network.h"

namespace board::nn {

namespace {

Value shape_only(const Value& v) {
  Value out;
  out.h = v.h;
  out.w = v.w;
  out.c = v.c;
  return out;
}

Value same_shape(const Plan& plan, const onnx::NodeProto& n) {
  return shape_only(plan.value(n.input(0)));
}

void nothing(Network&, const onnx::NodeProto&, int) {}

// The parts a step over a node's values is cut into, sized by the larger end: a pooling reads
// much more than it writes.
size_t parts_of(const Network& net, const onnx::NodeProto& n) {
  const Plan& plan = net.plan();
  const Value& out = plan.value(n.output(0));
  size_t pixels = out.pixels();
  for (const auto& i : n.input())
    if (!i.empty() && !plan.constant(i)) pixels = std::max(pixels, plan.value(i).pixels());
  return net.parts_for(double(pixels) * double(out.c), size_t(out.h));
}

Rows rows_of(const Plan& plan, const Value& v) {
  return {plan.at(v), size_t(v.w), size_t(v.c), v.stride, 0, size_t(v.h)};
}

// ---- Relu, HardSwish, Sigmoid, HardSigmoid, and Add or Mul with a scalar, where the plan did not
// fold them into the node before: element-wise steps through pixel strides ----

void unary_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  std::vector<Eltwise> ops;
  std::string input;
  as_eltwise(plan, n, &ops, &input);
  const Value& in = plan.value(input);
  const Rows out = rows_of(plan, plan.value(n.output(0)));
  const float* src = plan.at(in);
  const size_t stride = in.stride;
  net.add_rows_step(n, {}, out.end, parts_of(net, n), [=](size_t, size_t b, size_t e) {
    map(ops.data(), ops.size(), src, stride, {out.data, out.w, out.c, out.stride, b, e});
  });
}

// ---- Add, Mul: with a scalar, a per-channel vector or another activation ----

// A constant operand as an NHWC broadcast shape: a scalar, or one value per channel.
std::vector<size_t> broadcast_shape(const Constant& k, const Value& x, const onnx::NodeProto& n) {
  if (k.data.size() == 1) return {1};
  if (k.data.size() == size_t(x.c) && (k.dims.size() == 4 || k.dims.size() == 3) &&
      k.dims[k.dims.size() - 1] == 1 && k.dims[k.dims.size() - 2] == 1)
    return {1, 1, 1, size_t(x.c)};
  throw node_failure(n, "a constant operand that is neither a scalar nor one value per channel");
}

Value binary_shape(const Plan& plan, const onnx::NodeProto& n) {
  if (n.input_size() != 2) throw node_failure(n, "not two inputs");
  const Constant* a = plan.constant(n.input(0));
  const Constant* b = plan.constant(n.input(1));
  if (a && b) throw node_failure(n, "two constants");
  const Value& x = plan.value(n.input(a ? 1 : 0));
  if (a || b) {
    broadcast_shape(a ? *a : *b, x, n);
    return shape_only(x);
  }
  const Value& y = plan.value(n.input(1));
  if (x.c != y.c) throw node_failure(n, "channel counts differ");
  const bool x_vector = x.h == 1 && x.w == 1, y_vector = y.h == 1 && y.w == 1;
  if (!(x.h == y.h && x.w == y.w) && !x_vector && !y_vector)
    throw node_failure(n, "shapes do not broadcast");
  return shape_only(x_vector ? y : x);
}

void binary_build(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  std::vector<Eltwise> ops;
  std::string input;
  if (as_eltwise(plan, n, &ops, &input)) return unary_build(net, n, node);
  const Value& result = plan.value(n.output(0));
  const Rows out = rows_of(plan, result);
  // Each operand as a pointer and a pixel stride; 0 repeats one pixel of channels over all.
  auto constants = std::make_shared<std::vector<float>>();
  const auto operand = [&](const std::string& name, size_t* stride) -> const float* {
    *stride = 0;
    if (const Constant* k = plan.constant(name)) {
      broadcast_shape(*k, result, n);
      *constants = k->data;
      return nullptr;  // the constant, below
    }
    const Value& v = plan.value(name);
    if (v.pixels() > 1) *stride = v.stride;
    return plan.at(v);
  };
  size_t sa = 0, sb = 0;
  const float* a = operand(n.input(0), &sa);
  const float* b = operand(n.input(1), &sb);
  if (!a) a = constants->data();
  if (!b) b = constants->data();
  const bool add = n.op_type() == "Add";
  net.add_rows_step(n, {}, out.end, parts_of(net, n), [=](size_t, size_t first, size_t last) {
    (void)constants;  // owns what a or b may point to
    combine(add, a, sa, b, sb, {out.data, out.w, out.c, out.stride, first, last});
  });
}

// ---- GlobalAveragePool ----

Value pool_shape(const Plan& plan, const onnx::NodeProto& n) {
  Value out = shape_only(plan.value(n.input(0)));
  out.h = out.w = 1;
  return out;
}

// Per-channel sums of the input, made here or by the producers before it, then their means.
void pool_build(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const size_t parts = net.parts_for(double(in.pixels()) * in.c, size_t(in.h));
  ChannelSums* sums = &net.sums(node, size_t(in.c), plan.sums_folded(node) ? 1 : parts);
  if (!plan.sums_folded(node)) {
    const Rows all{plan.at(in), size_t(in.w), size_t(in.c), in.stride, 0, size_t(in.h)};
    net.add_rows_step(n, "GlobalAveragePool sums", size_t(in.h), parts,
                      [sums, all](size_t part, size_t b, size_t e) {
                        float* s = sums->row(part, 0);
                        std::fill(s, s + sums->channels, 0.0f);
                        add_channel_sums({all.data, all.w, all.c, all.stride, b, e}, s);
                      });
  }
  float* mean = plan.at(out);  // one pixel
  const float inverse = 1.0f / float(in.pixels());
  net.add_step(n, {}, [sums, mean, inverse](std::string*) {
    for (size_t k = 0; k < sums->channels; ++k) {
      float s = 0;
      for (size_t part = 0; part < sums->parts; ++part) s += *sums->row(part, k);
      mean[k] = s * inverse;
    }
    return true;
  });
}

// ---- Resize: bilinear; asymmetric, half-pixel or align-corners coordinates ----

Value resize_shape(const Plan& plan, const onnx::NodeProto& n) {
  const Value& x = plan.value(n.input(0));
  if (text(n, "mode", "nearest") != "linear")
    throw node_failure(n, "only linear resizing is supported");
  const std::string ct = text(n, "coordinate_transformation_mode", "half_pixel");
  if (ct != "asymmetric" && ct != "half_pixel" && ct != "align_corners")
    throw node_failure(n, "coordinate transformation " + ct + " is not supported");
  Value out = shape_only(x);
  const Constant* scales = n.input_size() > 2 ? plan.constant(n.input(2)) : nullptr;
  const Constant* sizes = n.input_size() > 3 ? plan.constant(n.input(3)) : nullptr;
  if (sizes && sizes->data.size() == 4) {
    out.h = int(sizes->data[2]);
    out.w = int(sizes->data[3]);
  } else if (scales && scales->data.size() == 4 && scales->data[0] == 1 && scales->data[1] == 1) {
    out.h = int(std::floor(x.h * scales->data[2]));
    out.w = int(std::floor(x.w * scales->data[3]));
  } else {
    throw node_failure(n, "needs constant scales or sizes that keep batch and channels");
  }
  if (out.h < 1 || out.w < 1) throw node_failure(n, "empty output");
  return out;
}

// Our own loop over the output's rows, spread over the pool, with the clamps folded into it.
void resize_build(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const std::string ct = text(n, "coordinate_transformation_mode", "half_pixel");
  const ResizeMode mode = ct == "asymmetric"      ? ResizeMode::kAsymmetric
                          : ct == "align_corners" ? ResizeMode::kAlignCorners
                                                  : ResizeMode::kHalfPixel;
  const auto ys = std::make_shared<Bilinear>(bilinear(size_t(in.h), size_t(out.h), mode));
  const auto xs = std::make_shared<Bilinear>(bilinear(size_t(in.w), size_t(out.w), mode));
  const Folds& f = plan.folds(node);
  const std::vector<Eltwise> post = f.post;
  const float* src = plan.at(in);
  const size_t in_w = size_t(in.w), in_stride = in.stride;
  const Rows all{plan.at(out), size_t(out.w), size_t(out.c), out.stride, 0, size_t(out.h)};
  const size_t parts = net.parts_for(double(out.pixels()) * out.c, size_t(out.h));
  ChannelSums* sums = f.sums_for >= 0 ? &net.sums(f.sums_for, f.sums_channels, parts) : nullptr;
  const size_t channel = f.sums_channel;
  net.add_rows_step(n, "Resize", size_t(out.h), parts, [=](size_t part, size_t b, size_t e) {
    const Rows rows{all.data, all.w, all.c, all.stride, b, e};
    resize(src, in_w, in_stride, *ys, *xs, rows);
    apply(post.data(), post.size(), rows);
    if (!sums) return;
    float* s = sums->row(part, channel);
    std::fill(s, s + all.c, 0.0f);
    add_channel_sums(rows, s);
  });
}

// ---- Concat over channels: parts written in place cost nothing, the others are copied ----

Value concat_shape(const Plan& plan, const onnx::NodeProto& n) {
  if (integer(n, "axis", 0) != 1) throw node_failure(n, "only channel concatenation is supported");
  Value out = shape_only(plan.value(n.input(0)));
  out.c = 0;
  for (const auto& part : n.input()) {
    const Value& v = plan.value(part);
    if (v.h != out.h || v.w != out.w) throw node_failure(n, "parts differ in size");
    out.c += v.c;
  }
  return out;
}

void concat_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& out = plan.value(n.output(0));
  const size_t parts = parts_of(net, n);
  size_t channel = 0;
  for (const auto& part : n.input()) {
    const Value& v = plan.value(part);
    if (!plan.written_in_place(part)) {
      const Rows into{plan.at(out) + channel, size_t(out.w), size_t(v.c), out.stride, 0,
                      size_t(out.h)};
      const float* src = plan.at(v);
      const size_t stride = v.stride;
      net.add_rows_step(n, {}, into.end, parts, [=](size_t, size_t b, size_t e) {
        map(nullptr, 0, src, stride, {into.data, into.w, into.c, into.stride, b, e});
      });
    }
    channel += size_t(v.c);
  }
}

const Op kOps[] = {
    {"Conv", conv_shape, conv_build, true},
    {"Relu", same_shape, unary_build, true},
    {"HardSwish", same_shape, unary_build, true},
    {"Sigmoid", same_shape, unary_build, true},
    {"HardSigmoid", same_shape, unary_build, false},
    {"Add", binary_shape, binary_build, false},
    {"Mul", binary_shape, binary_build, false},
    {"GlobalAveragePool", pool_shape, pool_build, false},
    {"Resize", resize_shape, resize_build, true},
    {"Concat", concat_shape, concat_build, false},
    {"Identity", same_shape, nothing, false},  // always another name of its input
};

}  // namespace

const Op* find_op(const std::string& type) {
  for (const Op& op : kOps)
    if (type == op.type) return &op;
  return nullptr;
}

}  // namespace board::nn
