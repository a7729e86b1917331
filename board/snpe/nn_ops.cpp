// The operator table: for each ONNX operation the XNNPACK backend runs, the shape of its output
// and the steps it becomes. Sizes come from the plan, buffers from the plan's storages; each
// operator is created and bound to its buffers here, once.
#include "nn_ops.h"

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn_network.h"

namespace board::nn {

namespace {

const float kInf = std::numeric_limits<float>::infinity();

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

// The pool for a node, sized by the larger end: a pooling reads much more than it writes.
pthreadpool_t pool_of(const Network& net, const onnx::NodeProto& n) {
  const Plan& plan = net.plan();
  const Value& out = plan.value(n.output(0));
  size_t pixels = out.pixels();
  for (const auto& i : n.input())
    if (!i.empty() && !plan.constant(i)) pixels = std::max(pixels, plan.value(i).pixels());
  return net.pool_for(double(pixels) * double(out.c));
}

// ---- Conv: any group count; a Relu or HardSwish folded into it by the plan ----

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

void conv_build(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const bool relu = plan.relu_folded(node), hardswish = plan.hardswish_folded(node);
  const bool pruned = node == plan.pruned_conv();
  const Constant& w = *plan.constant(n.input(1));
  const bool has_bias = n.input_size() > 2 && !n.input(2).empty();
  const Constant* b = has_bias ? plan.constant(n.input(2)) : nullptr;
  if (has_bias && (!b || b->data.size() != size_t(w.dims[0])))
    throw node_failure(n, "the bias is not a constant of one value per output channel");
  const auto k = ints(n, "kernel_shape", {w.dims[2], w.dims[3]});
  const auto s = ints(n, "strides", {1, 1});
  const auto d = ints(n, "dilations", {1, 1});
  const auto p = ints(n, "pads", {0, 0, 0, 0});
  const size_t groups = size_t(integer(n, "group", 1));
  const size_t gin = size_t(w.dims[1]), gout = size_t(out.c) / groups;
  const size_t kh = size_t(k[0]), kw = size_t(k[1]);
  // The output channels computed: all, or the classes asked for.
  std::vector<size_t> rows;
  for (size_t o = 0; o < size_t(out.c); ++o)
    rows.push_back(pruned ? size_t(plan.heat_classes()[o]) : o);
  // ONNX weights are [out, in, kh, kw]; XNNPACK takes [groups, out, kh, kw, in].
  std::vector<float> kernel(rows.size() * gin * kh * kw), bias;
  for (size_t o = 0; o < rows.size(); ++o) {
    for (size_t i = 0; i < gin; ++i)
      for (size_t y = 0; y < kh; ++y)
        for (size_t x = 0; x < kw; ++x)
          kernel[((o * kh + y) * kw + x) * gin + i] =
              w.data[((rows[o] * gin + i) * kh + y) * kw + x];
    if (b) bias.push_back(b->data[rows[o]]);
  }
  const std::string kind = "Conv " + std::to_string(kh) + "x" + std::to_string(kw) +
                           (s[0] > 1 ? " stride 2" : "") +
                           (groups == size_t(in.c) && gin == 1 && groups > 1 ? " depthwise" : "") +
                           (in.h == 1 && in.w == 1 ? " (squeeze-excite)" : "");
  const double macs = double(out.pixels()) * double(out.c) * double(gin * kh * kw);
  if (net.onednn() && macs >= Network::kSmallWork) {
    // oneDNN takes the weights in ONNX's own order.
    std::vector<float> weights;
    for (size_t o : rows)
      weights.insert(weights.end(), w.data.begin() + long(o * gin * kh * kw),
                     w.data.begin() + long((o + 1) * gin * kh * kw));
    const ConvSpec spec{in,   out,       plan.at(in), plan.at(out),       groups, k, s, d, p,
                        relu, hardswish, weights,     b ? &bias : nullptr};
    if (auto run = net.onednn()->convolution(spec)) {
      net.add_step(n, kind + " (oneDNN)", std::move(run), true);
      net.count_macs(macs);
      return;
    }
  }
  xnn_operator_t op = nullptr;
  // Weights are packed at creation; ours can go afterwards.
  check(xnn_create_convolution2d_nhwc_f32(
            uint32_t(p[0]), uint32_t(p[3]), uint32_t(p[2]), uint32_t(p[1]), uint32_t(kh),
            uint32_t(kw), uint32_t(s[0]), uint32_t(s[1]), uint32_t(d[0]), uint32_t(d[1]),
            uint32_t(groups), gin, gout, in.stride, out.stride, kernel.data(),
            b ? bias.data() : nullptr, relu ? 0.0f : -kInf, kInf, 0, &op),
        n, "creating");
  const pthreadpool_t pool = net.pool_for(macs);
  net.add_operator(n, op, pool, kind);
  net.count_macs(macs);
  check(xnn_setup_convolution2d_nhwc_f32(op, 1, size_t(in.h), size_t(in.w), plan.at(in),
                                         plan.at(out), pool),
        n, "binding");
  if (hardswish) {
    xnn_operator_t h = nullptr;
    check(xnn_create_hardswish_nc_f32(size_t(out.c), out.stride, out.stride, 0, &h), n, "creating");
    net.add_operator(n, h, pool, "HardSwish");
    check(xnn_setup_hardswish_nc_f32(h, out.pixels(), plan.at(out), plan.at(out), pool), n,
          "binding");
  }
}

// ---- Relu, HardSwish, Sigmoid: XNNPACK's element-wise operators, through pixel strides ----

void unary_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const std::string& type = n.op_type();
  const size_t c = size_t(in.c);
  xnn_operator_t op = nullptr;
  check(type == "Relu"        ? xnn_create_clamp_nc_f32(c, in.stride, out.stride, 0, kInf, 0, &op)
        : type == "HardSwish" ? xnn_create_hardswish_nc_f32(c, in.stride, out.stride, 0, &op)
                              : xnn_create_sigmoid_nc_f32(c, in.stride, out.stride, 0, &op),
        n, "creating");
  const pthreadpool_t pool = pool_of(net, n);
  net.add_operator(n, op, pool);
  const auto setup = type == "Relu"        ? xnn_setup_clamp_nc_f32
                     : type == "HardSwish" ? xnn_setup_hardswish_nc_f32
                                           : xnn_setup_sigmoid_nc_f32;
  check(setup(op, in.pixels(), plan.at(in), plan.at(out), pool), n, "binding");
}

// ---- HardSigmoid: only ever seen on the small squeeze-and-excite vectors, a plain loop ----

void hardsigmoid_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  require_contiguous(n, {&in, &out});
  const float alpha = real(n, "alpha", 0.2f), beta = real(n, "beta", 0.5f);
  const float* src = plan.at(in);
  float* dst = plan.at(out);
  const size_t count = in.pixels() * size_t(in.c);
  net.add_step(n, {}, [=](std::string*) {
    for (size_t i = 0; i < count; ++i)
      dst[i] = std::min(1.0f, std::max(0.0f, alpha * src[i] + beta));
    return true;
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

void binary_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& out = plan.value(n.output(0));
  const bool add = n.op_type() == "Add";
  const Constant* a = plan.constant(n.input(0));
  const Constant* b = plan.constant(n.input(1));
  std::vector<size_t> shape_a, shape_b;
  const float* pa;
  const float* pb;
  const auto activation = [&](const std::string& name, std::vector<size_t>* shape) {
    const Value& v = plan.value(name);
    require_contiguous(n, {&v});
    *shape = {1, size_t(v.h), size_t(v.w), size_t(v.c)};
    return plan.at(v);
  };
  if (a) {
    pb = activation(n.input(1), &shape_b);
    shape_a = broadcast_shape(*a, plan.value(n.input(1)), n);
    pa = a->data.data();
  } else if (b) {
    pa = activation(n.input(0), &shape_a);
    shape_b = broadcast_shape(*b, plan.value(n.input(0)), n);
    pb = b->data.data();
  } else {
    pa = activation(n.input(0), &shape_a);
    pb = activation(n.input(1), &shape_b);
  }
  require_contiguous(n, {&out});
  xnn_operator_t op = nullptr;
  check(add ? xnn_create_add_nd_f32(-kInf, kInf, 0, &op)
            : xnn_create_multiply_nd_f32(-kInf, kInf, 0, &op),
        n, "creating");
  const pthreadpool_t pool = net.pool_for(double(out.pixels()) * double(out.c));
  net.add_operator(n, op, pool);
  // The constants stay in the plan, which lives as long as the operator reads them.
  const auto setup = add ? xnn_setup_add_nd_f32 : xnn_setup_multiply_nd_f32;
  check(setup(op, shape_a.size(), shape_a.data(), shape_b.size(), shape_b.data(), pa, pb,
              plan.at(out), pool),
        n, "binding");
}

// ---- GlobalAveragePool ----

Value pool_shape(const Plan& plan, const onnx::NodeProto& n) {
  Value out = shape_only(plan.value(n.input(0)));
  out.h = out.w = 1;
  return out;
}

void pool_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const pthreadpool_t pool = pool_of(net, n);
  xnn_operator_t op = nullptr;
  check(xnn_create_global_average_pooling_nwc_f32(size_t(in.c), in.stride, out.stride, -kInf, kInf,
                                                  0, &op),
        n, "creating");
  net.add_operator(n, op, pool);
  check(
      xnn_setup_global_average_pooling_nwc_f32(op, 1, in.pixels(), plan.at(in), plan.at(out), pool),
      n, "binding");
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

void resize_build(Network& net, const onnx::NodeProto& n, int) {
  const Plan& plan = net.plan();
  const Value& in = plan.value(n.input(0));
  const Value& out = plan.value(n.output(0));
  const std::string ct = text(n, "coordinate_transformation_mode", "half_pixel");
  const uint32_t flags = ct == "asymmetric"      ? XNN_FLAG_TENSORFLOW_LEGACY_MODE
                         : ct == "align_corners" ? XNN_FLAG_ALIGN_CORNERS
                                                 : 0;
  const pthreadpool_t pool = pool_of(net, n);
  xnn_operator_t op = nullptr;
  check(xnn_create_resize_bilinear2d_nhwc_f32(size_t(in.c), in.stride, out.stride, flags, &op), n,
        "creating");
  net.add_operator(n, op, pool);
  check(xnn_setup_resize_bilinear2d_nhwc_f32(op, 1, size_t(in.h), size_t(in.w), size_t(out.h),
                                             size_t(out.w), plan.at(in), plan.at(out), pool),
        n, "binding");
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
  const pthreadpool_t pool = pool_of(net, n);
  size_t channel = 0;
  for (const auto& part : n.input()) {
    const Value& v = plan.value(part);
    if (!plan.written_in_place(part)) {
      xnn_operator_t op = nullptr;
      check(xnn_create_copy_nc_x32(size_t(v.c), v.stride, out.stride, 0, &op), n, "creating");
      net.add_operator(n, op, pool);
      check(xnn_setup_copy_nc_x32(op, v.pixels(), plan.at(v), plan.at(out) + channel, pool), n,
            "binding");
    }
    channel += size_t(v.c);
  }
}

const Op kOps[] = {
    {"Conv", conv_shape, conv_build, true},
    {"Relu", same_shape, unary_build, true},
    {"HardSwish", same_shape, unary_build, true},
    {"Sigmoid", same_shape, unary_build, true},
    {"HardSigmoid", same_shape, hardsigmoid_build, false},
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
