// The detector's network run by XNNPACK's operators, built from the ONNX graph read with the
// ONNX project's protobuf classes. Activations are NHWC. Every operator is created and bound to
// its buffers once, at start-up, for the one input size; a pass only runs them in order.
//
// Supported: Conv (any group count, a Relu that only it feeds is fused into its clamp), Relu,
// HardSwish, Sigmoid, HardSigmoid, Add and Mul (with a scalar, a per-channel vector or another
// activation), GlobalAveragePool, Resize (bilinear, asymmetric, half-pixel or align-corners),
// Concat over channels and Identity. Concat costs nothing: its parts are written side by side
// into its buffer through the operators' pixel strides, or copied there when their producer
// cannot do that. Anything else refuses the model with the node's name.
//
// Where oneDNN has kernels made for the processor (x86-64 here; not AArch64 without SVE), the
// convolutions run as oneDNN primitives on the same buffers, a following HardSwish as their
// post-op, and the XNNPACK operators on the calling thread.
//
// One file of about 900 lines on purpose: reading the graph, planning shapes and buffers and
// building the operators share the graph's private types and nothing else uses them. Splitting
// it into a reader/planner and a builder is the step to take when a second network comes.
#include <onnx/onnx_pb.h>
#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "nn_backend.h"

#if TRIPLINE_WITH_ONEDNN
#include <oneapi/dnnl/dnnl.hpp>

// OpenMP's, which oneDNN runs on; declared here since not every compiler ships omp.h.
extern "C" void omp_set_num_threads(int threads);
#endif

namespace board {

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const float kInf = std::numeric_limits<float>::infinity();

// A constant of the graph, in ONNX's order, with its ONNX dimensions.
struct Constant {
  std::vector<int64_t> dims;
  std::vector<float> data;
};

// An activation: h x w pixels of c channels, pixel p at floats offset + p * stride of its storage.
struct Value {
  int h = 0, w = 0, c = 0;
  int storage = -1;
  size_t offset = 0, stride = 0;
  bool contiguous() const { return offset == 0 && stride == size_t(c); }
  size_t pixels() const { return size_t(h) * w; }
};

struct Storage {
  size_t floats = 0;
  int first = 0, last = 0;  // nodes that write it first and read it last
  float* data = nullptr;
};

Constant read_constant(const onnx::TensorProto& t) {
  if (t.data_type() != onnx::TensorProto::FLOAT)
    throw Failure("constant " + t.name() + " is not float");
  Constant c;
  size_t count = 1;
  for (int64_t d : t.dims()) {
    c.dims.push_back(d);
    count *= size_t(d);
  }
  if (t.has_raw_data()) {
    if (t.raw_data().size() != count * sizeof(float))
      throw Failure("constant " + t.name() + " has a wrong size");
    c.data.resize(count);
    // ONNX stores little-endian. An empty constant (a Resize's unused roi) has no data to copy.
    if (count) std::memcpy(c.data.data(), t.raw_data().data(), t.raw_data().size());
  } else {
    if (size_t(t.float_data_size()) != count)
      throw Failure("constant " + t.name() + " has a wrong size");
    c.data.assign(t.float_data().begin(), t.float_data().end());
  }
  return c;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& n, const char* name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

std::vector<int64_t> ints(const onnx::NodeProto& n, const char* name,
                          std::vector<int64_t> fallback) {
  const auto* a = attribute(n, name);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : fallback;
}

std::string text(const onnx::NodeProto& n, const char* name, const std::string& fallback) {
  const auto* a = attribute(n, name);
  return a ? a->s() : fallback;
}

float real(const onnx::NodeProto& n, const char* name, float fallback) {
  const auto* a = attribute(n, name);
  return a ? a->f() : fallback;
}

void check(xnn_status status, const onnx::NodeProto& n, const char* what) {
  if (status != xnn_status_success)
    throw Failure(std::string(what) + " for node " + n.name() + " (" + n.op_type() +
                  ") failed, status " + std::to_string(int(status)));
}

class XnnpackBackend : public NnBackend {
 public:
  XnnpackBackend(const onnx::GraphProto& graph, cv::Size size, int threads,
                 std::vector<int> heatmap_classes, bool onednn)
      : threads_count_(threads), heat_classes_(std::move(heatmap_classes)) {
    static std::once_flag once;
    static xnn_status init = xnn_status_uninitialized;
    std::call_once(once, [] { init = xnn_initialize(nullptr); });
    if (init != xnn_status_success) throw Failure("XNNPACK cannot start on this processor");
    onednn_ = onednn && start_onednn();
    // With oneDNN, its OpenMP threads do the parallel work and everything else runs on the
    // calling thread: a second pool's threads, spinning while the first works, would take its
    // cores (a pass then took twenty times as long).
    if (threads > 1 && !onednn_) {
      threads_.reset(pthreadpool_create(size_t(threads)));
      if (!threads_) throw Failure("cannot start " + std::to_string(threads) + " threads");
      pool_ = threads_.get();
    }
    for (const auto& t : graph.initializer()) constants_[t.name()] = read_constant(t);
    plan(graph, size);
    allocate();
    build(graph);
  }

  const char* name() const override { return uses_onednn_ ? "xnnpack+onednn" : "xnnpack"; }
  NnLayout layout() const override { return NnLayout::kNhwc; }
  float* input() override { return storages_[values_.at(input_name_).storage].data; }

  bool run(cv::Mat* heatmap, cv::Mat* wh, std::string* error) override {
    // oneDNN's OpenMP threads: the count is the calling thread's own setting.
#if TRIPLINE_WITH_ONEDNN
    if (uses_onednn_) omp_set_num_threads(threads_count_);
#endif
    for (const auto& step : steps_) {
      if (step.op) {
        const xnn_status s = xnn_run_operator(step.op, step.pool);
        if (s != xnn_status_success) {
          *error = "XNNPACK operator " + step.node + " failed, status " + std::to_string(int(s));
          return false;
        }
      } else {
        step.fn();
      }
    }
    if (pruned_conv_ >= 0)
      scatter_heatmap(value(outputs_[0]));
    else
      to_nchw(value(outputs_[0]), &heatmap_);
    to_nchw(value(outputs_[1]), &wh_);
    *heatmap = heatmap_;
    *wh = wh_;
    return true;
  }

  std::string profile(int passes) override {
    std::map<std::string, double> seconds, macs;
    std::map<std::string, int> counts;
    for (const auto& step : steps_) {
      ++counts[step.kind];
      macs[step.kind] += step.macs;
    }
    for (int pass = 0; pass < passes; ++pass) {
      for (const auto& step : steps_) {
        const auto start = std::chrono::steady_clock::now();
        if (step.op)
          xnn_run_operator(step.op, step.pool);
        else
          step.fn();
        seconds[step.kind] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    std::vector<std::pair<double, std::string>> order;
    double total = 0, total_macs = 0;
    for (const auto& [kind, s] : seconds) {
      order.push_back({s, kind});
      total += s;
      total_macs += macs[kind];
    }
    std::sort(order.rbegin(), order.rend());
    std::string text;
    char line[160];
    for (const auto& [s, kind] : order) {
      std::snprintf(line, sizeof line, "  %-36s %3d layers %7.3f ms %5.1f %%", kind.c_str(),
                    counts[kind], 1e3 * s / passes, 100 * s / total);
      text += line;
      if (macs[kind] > 0) {
        std::snprintf(line, sizeof line, " %6.1f M mult-adds %6.1f GFLOP/s", macs[kind] / 1e6,
                      2 * macs[kind] * passes / s / 1e9);
        text += line;
      }
      text += "\n";
    }
    std::snprintf(line, sizeof line,
                  "  %-36s %3zu steps  %7.3f ms         %6.1f M mult-adds %6.1f GFLOP/s\n", "total",
                  steps_.size(), 1e3 * total / passes, total_macs / 1e6,
                  2 * total_macs * passes / total / 1e9);
    return text + line;
  }

 private:
  struct Step {
    std::string node, kind;
    xnn_operator_t op = nullptr;
    pthreadpool_t pool = nullptr;
    std::function<void()> fn;
    double macs = 0;  // multiply-adds of a convolution, for the profile
  };

  // Shapes of every activation, the Relus fused into their convolutions, and where each
  // activation lives (concat parts inside their concat's storage).
  void plan(const onnx::GraphProto& graph, cv::Size size) {
    for (const auto& in : graph.input()) {
      if (constants_.count(in.name())) continue;
      if (!input_name_.empty()) throw Failure("the model has more than one input");
      input_name_ = in.name();
    }
    if (input_name_.empty()) throw Failure("the model has no input");
    for (const auto& out : graph.output()) outputs_.push_back(out.name());
    if (outputs_.size() != 2)
      throw Failure("the model does not give two outputs (heatmap, box sizes)");

    std::map<std::string, int> readers;
    for (const auto& n : graph.node())
      for (const auto& i : n.input()) ++readers[i];
    for (const auto& o : outputs_) ++readers[o];

    values_[input_name_] = {size.height, size.width, 3};
    for (int k = 0; k < graph.node_size(); ++k) {
      const auto& n = graph.node(k);
      if (n.output_size() != 1)
        throw Failure("node " + n.name() + " (" + n.op_type() + ") has several outputs");
      Value out = infer(n);
      values_[n.output(0)] = out;
      producer_[n.output(0)] = k;
    }
    heat_channels_ = values_.at(outputs_[0]).c;
    if (!heat_classes_.empty()) prune_heatmap(graph, readers);
    // A Relu that is the only reader of a convolution's output becomes that convolution's clamp.
    for (int k = 0; k < graph.node_size(); ++k) {
      const auto& n = graph.node(k);
      if (n.op_type() != "Relu" || !producer_.count(n.input(0))) continue;
      const auto& p = graph.node(producer_[n.input(0)]);
      if (p.op_type() == "Conv" && readers[n.input(0)] == 1) {
        fused_relu_.insert(producer_[n.input(0)]);
        alias_[n.output(0)] = n.input(0);
      }
    }
    // With oneDNN, a HardSwish that is the only reader of a convolution's output becomes that
    // convolution's post-op (or, where XNNPACK keeps the convolution, a step over its output).
    for (int k = 0; onednn_ && k < graph.node_size(); ++k) {
      const auto& n = graph.node(k);
      if (n.op_type() != "HardSwish" || !producer_.count(n.input(0))) continue;
      const int p = producer_[n.input(0)];
      if (graph.node(p).op_type() == "Conv" && readers[n.input(0)] == 1 && !fused_relu_.count(p) &&
          p != pruned_conv_) {
        fused_hardswish_.insert(p);
        alias_[n.output(0)] = n.input(0);
      }
    }
    for (int k = 0; k < graph.node_size(); ++k)
      if (graph.node(k).op_type() == "Identity")
        alias_[graph.node(k).output(0)] = graph.node(k).input(0);

    // Storages: one per activation, except aliases and concat parts written in place.
    const auto new_storage = [&](Value& v, int first) {
      v.storage = int(storages_.size());
      v.offset = 0;
      v.stride = size_t(v.c);
      storages_.push_back({v.pixels() * size_t(v.c), first, first});
    };
    new_storage(values_[input_name_], -1);
    for (int k = 0; k < graph.node_size(); ++k) {
      const auto& n = graph.node(k);
      const std::string& o = n.output(0);
      if (alias_.count(o)) continue;
      if (values_[o].storage < 0) new_storage(values_[o], k);
      if (n.op_type() != "Concat") continue;
      size_t channel = 0;
      for (const auto& part : n.input()) {
        Value& v = values_[part];
        // In place when the part's producer writes through a pixel stride and nothing else reads
        // it.
        const bool strided_writer = producer_.count(part) && !alias_.count(part) &&
                                    readers[part] == 1 &&
                                    in_place_kinds().count(graph.node(producer_[part]).op_type()) &&
                                    !fused_relu_.count(producer_[part]) && v.storage >= 0 &&
                                    storages_[size_t(v.storage)].first == producer_[part];
        if (strided_writer) {
          storages_[size_t(v.storage)].floats = 0;  // never used
          v.storage = values_[o].storage;
          v.offset = channel;
          v.stride = size_t(values_[o].c);
          storages_[size_t(v.storage)].first =
              std::min(storages_[size_t(v.storage)].first, producer_[part]);
          in_place_.insert(part);
        }
        channel += size_t(v.c);
      }
    }
    // Lifetimes, through aliases.
    for (int k = 0; k < graph.node_size(); ++k)
      for (const auto& i : graph.node(k).input())
        if (!constants_.count(i) && !i.empty()) touch(i, k);
    for (const auto& o : outputs_) touch(o, std::numeric_limits<int>::max());
    touch(input_name_, std::numeric_limits<int>::max());  // written by the caller between passes
  }

  // The heatmap's last convolution computes only the classes asked for, when a chain of per-channel
  // steps that nothing else reads leads from it to the output: a tenth of the work at 80 classes.
  void prune_heatmap(const onnx::GraphProto& graph, std::map<std::string, int>& readers) {
    std::vector<std::string> chain;
    for (std::string name = outputs_[0];;) {
      const auto p = producer_.find(name);
      if (p == producer_.end()) return;
      const auto& n = graph.node(p->second);
      chain.push_back(name);
      if (n.op_type() == "Conv") {
        const auto* group = attribute(n, "group");
        if (group && group->i() != 1) return;
        for (int c : heat_classes_)
          if (c < 0 || c >= heat_channels_) return;
        pruned_conv_ = p->second;
        break;
      }
      if (n.op_type() != "Sigmoid" && n.op_type() != "Identity" && n.op_type() != "Relu") return;
      if (readers[n.input(0)] != 1) return;
      name = n.input(0);
    }
    for (const auto& v : chain) values_[v].c = int(heat_classes_.size());
  }

  static const std::set<std::string>& in_place_kinds() {
    static const std::set<std::string> kinds = {"Conv", "Relu", "HardSwish", "Sigmoid", "Resize"};
    return kinds;
  }

  const Value& value(const std::string& name) const {
    auto it = values_.find(resolve(name));
    if (it == values_.end()) throw Failure("activation " + name + " is not known");
    return it->second;
  }

  std::string resolve(std::string name) const {
    for (auto it = alias_.find(name); it != alias_.end(); it = alias_.find(name)) name = it->second;
    return name;
  }

  void touch(const std::string& name, int node) {
    Storage& s = storages_.at(size_t(value(name).storage));
    s.last = std::max(s.last, node);
  }

  const Constant* constant(const std::string& name) const {
    auto it = constants_.find(name);
    return it == constants_.end() ? nullptr : &it->second;
  }

  // The output shape of one node; throws for what this backend does not run.
  Value infer(const onnx::NodeProto& n) const {
    const std::string& op = n.op_type();
    const auto unsupported = [&](const std::string& why) {
      return Failure("node " + n.name() + " (" + op + "): " + why);
    };
    if (op == "Conv") {
      const Value& x = value(n.input(0));
      const Constant* w = constant(n.input(1));
      if (!w || w->dims.size() != 4) throw unsupported("weights are not a constant 4-D tensor");
      const auto k = ints(n, "kernel_shape", {w->dims[2], w->dims[3]});
      const auto s = ints(n, "strides", {1, 1});
      const auto d = ints(n, "dilations", {1, 1});
      const auto p = ints(n, "pads", {0, 0, 0, 0});
      const int64_t group = attribute(n, "group") ? attribute(n, "group")->i() : 1;
      if (text(n, "auto_pad", "NOTSET") != "NOTSET") throw unsupported("auto_pad is not supported");
      if (k.size() != 2 || s.size() != 2 || d.size() != 2 || p.size() != 4 || group < 1 ||
          w->dims[1] * group != x.c || w->dims[0] % group != 0)
        throw unsupported("shapes do not fit");
      Value out;
      out.c = int(w->dims[0]);
      out.h = int((x.h + p[0] + p[2] - (d[0] * (k[0] - 1) + 1)) / s[0] + 1);
      out.w = int((x.w + p[1] + p[3] - (d[1] * (k[1] - 1) + 1)) / s[1] + 1);
      if (out.h < 1 || out.w < 1) throw unsupported("the input is too small");
      return out;
    }
    if (op == "Relu" || op == "HardSwish" || op == "Sigmoid" || op == "HardSigmoid" ||
        op == "Identity")
      return shape_only(value(n.input(0)));
    if (op == "Add" || op == "Mul") {
      if (n.input_size() != 2) throw unsupported("not two inputs");
      const Constant* a = constant(n.input(0));
      const Constant* b = constant(n.input(1));
      if (a && b) throw unsupported("two constants");
      const Value& x = value(n.input(a ? 1 : 0));
      if (a || b) {
        broadcast_shape(a ? *a : *b, x, n);
        return shape_only(x);
      }
      const Value& y = value(n.input(1));
      if (x.c != y.c) throw unsupported("channel counts differ");
      const bool x_vector = x.h == 1 && x.w == 1, y_vector = y.h == 1 && y.w == 1;
      if (!(x.h == y.h && x.w == y.w) && !x_vector && !y_vector)
        throw unsupported("shapes do not broadcast");
      return shape_only(x_vector ? y : x);
    }
    if (op == "GlobalAveragePool") {
      Value out = shape_only(value(n.input(0)));
      out.h = out.w = 1;
      return out;
    }
    if (op == "Resize") {
      const Value& x = value(n.input(0));
      if (text(n, "mode", "nearest") != "linear")
        throw unsupported("only linear resizing is supported");
      const std::string ct = text(n, "coordinate_transformation_mode", "half_pixel");
      if (ct != "asymmetric" && ct != "half_pixel" && ct != "align_corners")
        throw unsupported("coordinate transformation " + ct + " is not supported");
      Value out = shape_only(x);
      const Constant* scales = n.input_size() > 2 ? constant(n.input(2)) : nullptr;
      const Constant* sizes = n.input_size() > 3 ? constant(n.input(3)) : nullptr;
      if (sizes && sizes->data.size() == 4) {
        out.h = int(sizes->data[2]);
        out.w = int(sizes->data[3]);
      } else if (scales && scales->data.size() == 4 && scales->data[0] == 1 &&
                 scales->data[1] == 1) {
        out.h = int(std::floor(x.h * scales->data[2]));
        out.w = int(std::floor(x.w * scales->data[3]));
      } else {
        throw unsupported("needs constant scales or sizes that keep batch and channels");
      }
      if (out.h < 1 || out.w < 1) throw unsupported("empty output");
      return out;
    }
    if (op == "Concat") {
      const auto* axis = attribute(n, "axis");
      if (!axis || axis->i() != 1) throw unsupported("only channel concatenation is supported");
      Value out = shape_only(value(n.input(0)));
      out.c = 0;
      for (const auto& part : n.input()) {
        const Value& v = value(part);
        if (v.h != out.h || v.w != out.w) throw unsupported("parts differ in size");
        out.c += v.c;
      }
      return out;
    }
    throw unsupported("this operation is not supported");
  }

  static Value shape_only(const Value& v) {
    Value out;
    out.h = v.h;
    out.w = v.w;
    out.c = v.c;
    return out;
  }

  // A constant operand as an NHWC broadcast shape: a scalar, or one value per channel.
  static std::vector<size_t> broadcast_shape(const Constant& k, const Value& x,
                                             const onnx::NodeProto& n) {
    if (k.data.size() == 1) return {1};
    if (k.data.size() == size_t(x.c) && (k.dims.size() == 4 || k.dims.size() == 3) &&
        k.dims[k.dims.size() - 1] == 1 && k.dims[k.dims.size() - 2] == 1)
      return {1, 1, 1, size_t(x.c)};
    throw Failure("node " + n.name() + " (" + n.op_type() +
                  "): a constant operand that is neither a scalar "
                  "nor one value per channel");
  }

  // Storages whose lifetimes do not overlap share memory: the biggest activations of a pass
  // then stay in the caches.
  void allocate() {
    struct Block {
      std::vector<float> data;
      int free_after;
    };
    std::vector<size_t> order(storages_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return storages_[a].first < storages_[b].first; });
    blocks_.clear();
    std::vector<int> free_after;
    for (size_t i : order) {
      Storage& s = storages_[i];
      if (s.floats == 0) continue;
      int best = -1;
      for (size_t b = 0; b < blocks_.size(); ++b) {
        if (free_after[b] >= s.first || blocks_[b].size() < s.floats) continue;
        if (best < 0 || blocks_[b].size() < blocks_[size_t(best)].size()) best = int(b);
      }
      if (best < 0) {
        // XNNPACK's kernels may read a few bytes past the end of a buffer.
        blocks_.emplace_back(s.floats + XNN_EXTRA_BYTES / sizeof(float) + 16, 0.0f);
        free_after.push_back(0);
        best = int(blocks_.size() - 1);
      }
      s.data = blocks_[size_t(best)].data();
      free_after[size_t(best)] = s.last;
    }
  }

  float* at(const Value& v) const { return storages_[size_t(v.storage)].data + v.offset; }

  void add_op(const onnx::NodeProto& n, xnn_operator_t op, pthreadpool_t pool,
              std::string kind = {}) {
    operators_.list.push_back(op);
    steps_.push_back({n.name(), kind.empty() ? n.op_type() : kind, op, pool, {}});
  }

  // The thread pool for an operation of this many multiply-adds or elements: none for the small
  // ones (the squeeze-and-excite vectors, the last stages), where waking the other threads costs
  // more than they save.
  pthreadpool_t pool_for(double work) const { return work < kSmallWork ? nullptr : pool_; }
  static constexpr double kSmallWork = 20000;

  void build(const onnx::GraphProto& graph) {
    for (int k = 0; k < graph.node_size(); ++k) {
      const auto& n = graph.node(k);
      const std::string& op = n.op_type();
      if (alias_.count(n.output(0))) continue;  // Identity, fused Relu
      const Value& out = value(n.output(0));
      // Sized by the larger end: a pooling reads much more than it writes.
      size_t pixels = out.pixels();
      for (const auto& i : n.input())
        if (!i.empty() && !constant(i)) pixels = std::max(pixels, value(i).pixels());
      const pthreadpool_t p = pool_for(double(pixels) * double(out.c));
      xnn_operator_t x = nullptr;
      if (op == "Conv") {
        build_conv(n, fused_relu_.count(k) > 0, fused_hardswish_.count(k) > 0, out,
                   k == pruned_conv_);
      } else if (op == "Relu" || op == "HardSwish" || op == "Sigmoid") {
        const Value& in = value(n.input(0));
        if (op == "Relu")
          check(xnn_create_clamp_nc_f32(size_t(in.c), in.stride, out.stride, 0.0f, kInf, 0, &x), n,
                "creating");
        else if (op == "HardSwish")
          check(xnn_create_hardswish_nc_f32(size_t(in.c), in.stride, out.stride, 0, &x), n,
                "creating");
        else
          check(xnn_create_sigmoid_nc_f32(size_t(in.c), in.stride, out.stride, 0, &x), n,
                "creating");
        add_op(n, x, p);
        if (op == "Relu")
          check(xnn_setup_clamp_nc_f32(x, in.pixels(), at(in), at(out), p), n, "binding");
        else if (op == "HardSwish")
          check(xnn_setup_hardswish_nc_f32(x, in.pixels(), at(in), at(out), p), n, "binding");
        else
          check(xnn_setup_sigmoid_nc_f32(x, in.pixels(), at(in), at(out), p), n, "binding");
      } else if (op == "HardSigmoid") {
        // Only ever seen on the small squeeze-and-excite vectors: a plain loop.
        const Value& in = value(n.input(0));
        require_contiguous(n, {&in, &out});
        const float alpha = real(n, "alpha", 0.2f), beta = real(n, "beta", 0.5f);
        const float* src = at(in);
        float* dst = at(out);
        const size_t count = in.pixels() * size_t(in.c);
        steps_.push_back({n.name(), op, nullptr, nullptr, [=] {
                            for (size_t i = 0; i < count; ++i)
                              dst[i] = std::min(1.0f, std::max(0.0f, alpha * src[i] + beta));
                          }});
      } else if (op == "Add" || op == "Mul") {
        build_binary(n, out);
      } else if (op == "GlobalAveragePool") {
        const Value& in = value(n.input(0));
        check(xnn_create_global_average_pooling_nwc_f32(size_t(in.c), in.stride, out.stride, -kInf,
                                                        kInf, 0, &x),
              n, "creating");
        add_op(n, x, p);
        check(xnn_setup_global_average_pooling_nwc_f32(x, 1, in.pixels(), at(in), at(out), p), n,
              "binding");
      } else if (op == "Resize") {
        const Value& in = value(n.input(0));
        const std::string ct = text(n, "coordinate_transformation_mode", "half_pixel");
        const uint32_t flags = ct == "asymmetric"      ? XNN_FLAG_TENSORFLOW_LEGACY_MODE
                               : ct == "align_corners" ? XNN_FLAG_ALIGN_CORNERS
                                                       : 0;
        check(xnn_create_resize_bilinear2d_nhwc_f32(size_t(in.c), in.stride, out.stride, flags, &x),
              n, "creating");
        add_op(n, x, p);
        check(xnn_setup_resize_bilinear2d_nhwc_f32(x, 1, size_t(in.h), size_t(in.w), size_t(out.h),
                                                   size_t(out.w), at(in), at(out), p),
              n, "binding");
      } else if (op == "Concat") {
        size_t channel = 0;
        for (const auto& part : n.input()) {
          const Value& v = value(part);
          if (!in_place_.count(part)) {
            check(xnn_create_copy_nc_x32(size_t(v.c), v.stride, out.stride, 0, &x), n, "creating");
            add_op(n, x, p);
            check(xnn_setup_copy_nc_x32(x, v.pixels(), at(v), at(out) + channel, p), n, "binding");
          }
          channel += size_t(v.c);
        }
      }
    }
    for (const auto& o : outputs_)
      require_contiguous(graph.node(producer_.at(resolve(o))), {&value(o)});
  }

  void build_conv(const onnx::NodeProto& n, bool relu, bool hardswish, const Value& out,
                  bool pruned) {
    const Value& in = value(n.input(0));
    const Constant& w = *constant(n.input(1));
    const Constant* b = n.input_size() > 2 && !n.input(2).empty() ? constant(n.input(2)) : nullptr;
    if (n.input_size() > 2 && !n.input(2).empty() && (!b || b->data.size() != size_t(w.dims[0])))
      throw Failure("node " + n.name() +
                    " (Conv): the bias is not a constant of one value per output channel");
    const auto k = ints(n, "kernel_shape", {w.dims[2], w.dims[3]});
    const auto s = ints(n, "strides", {1, 1});
    const auto d = ints(n, "dilations", {1, 1});
    const auto p = ints(n, "pads", {0, 0, 0, 0});
    const size_t groups = size_t(attribute(n, "group") ? attribute(n, "group")->i() : 1);
    const size_t gin = size_t(w.dims[1]), gout = size_t(out.c) / groups;
    const size_t kh = size_t(k[0]), kw = size_t(k[1]);
    // The output channels computed: all, or the classes asked for.
    std::vector<size_t> rows;
    for (size_t o = 0; o < size_t(out.c); ++o)
      rows.push_back(pruned ? size_t(heat_classes_[o]) : o);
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
    const std::string kind =
        "Conv " + std::to_string(kh) + "x" + std::to_string(kw) + (s[0] > 1 ? " stride 2" : "") +
        (groups == size_t(in.c) && gin == 1 && groups > 1 ? " depthwise" : "") +
        (in.h == 1 && in.w == 1 ? " (squeeze-excite)" : "");
    const double macs = double(out.pixels()) * double(out.c) * double(gin * kh * kw);
    if (onednn_ && macs >= kSmallWork) {
      // oneDNN takes the weights in ONNX's own order.
      std::vector<float> weights;
      for (size_t o : rows)
        weights.insert(weights.end(), w.data.begin() + long(o * gin * kh * kw),
                       w.data.begin() + long((o + 1) * gin * kh * kw));
      if (build_onednn_conv(n, in, out, relu, hardswish, groups, k, s, d, p, weights,
                            b ? &bias : nullptr)) {
        steps_.back().kind = kind + " (oneDNN)";
        uses_onednn_ = true;
        steps_.back().macs = macs;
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
    const pthreadpool_t pool = pool_for(macs);
    add_op(n, op, pool, kind);
    steps_.back().macs = macs;
    check(
        xnn_setup_convolution2d_nhwc_f32(op, 1, size_t(in.h), size_t(in.w), at(in), at(out), pool),
        n, "binding");
    if (hardswish) {
      xnn_operator_t h = nullptr;
      check(xnn_create_hardswish_nc_f32(size_t(out.c), out.stride, out.stride, 0, &h), n,
            "creating");
      add_op(n, h, pool, "HardSwish");
      check(xnn_setup_hardswish_nc_f32(h, out.pixels(), at(out), at(out), pool), n, "binding");
    }
  }

  // True when oneDNN has a kernel made for this processor: the reference code it falls back to
  // elsewhere is slower than XNNPACK.
  bool start_onednn() {
#if TRIPLINE_WITH_ONEDNN
    omp_set_num_threads(threads_count_);
    try {
      engine_ = std::make_unique<dnnl::engine>(dnnl::engine::kind::cpu, 0);
      stream_ = std::make_unique<dnnl::stream>(*engine_);
      using dnnl::memory;
      const auto f32 = memory::data_type::f32;
      const memory::desc src({1, 32, 8, 8}, f32, memory::format_tag::nhwc);
      const memory::desc weights({32, 32, 1, 1}, f32, memory::format_tag::any);
      const dnnl::convolution_forward::desc probe(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::convolution_direct, src, weights,
                                                  src, {1, 1}, {0, 0}, {0, 0}, {0, 0});
      const dnnl::convolution_forward::primitive_desc pd(probe, *engine_);
      if (std::string(pd.impl_info_str()).find("ref") == std::string::npos) return true;
    } catch (const dnnl::error&) {
    }
    stream_.reset();
    engine_.reset();
#endif
    return false;
  }

  // The convolution as a oneDNN primitive on the same NHWC buffers, when oneDNN has a kernel
  // made for this processor (not its reference code, which is how it runs where it has none,
  // as on AArch64 cores without SVE): false leaves the convolution to XNNPACK.
  bool build_onednn_conv(const onnx::NodeProto& n, const Value& in, const Value& out, bool relu,
                         bool hardswish, size_t groups, const std::vector<int64_t>& k,
                         const std::vector<int64_t>& s, const std::vector<int64_t>& d,
                         const std::vector<int64_t>& p, std::vector<float>& weights,
                         std::vector<float>* bias) {
#if TRIPLINE_WITH_ONEDNN
    using dnnl::memory;
    try {
      const auto f32 = memory::data_type::f32;
      const memory::dim g = memory::dim(groups), o = out.c, i = in.c;
      // NHWC through strides, so that a concatenation part is read or written in place.
      const auto nhwc = [&](const Value& v) {
        const memory::dim px = memory::dim(v.stride);
        return memory::desc({1, v.c, v.h, v.w}, f32, {v.h * v.w * px, 1, v.w * px, px});
      };
      const memory::desc src = nhwc(in), dst = nhwc(out);
      const memory::dims wdims =
          groups > 1 ? memory::dims{g, o / g, i / g, k[0], k[1]} : memory::dims{o, i, k[0], k[1]};
      const memory::desc any(wdims, f32, memory::format_tag::any);
      const memory::desc bias_md({o}, f32, memory::format_tag::x);
      const memory::dims strides{s[0], s[1]}, dilates{d[0] - 1, d[1] - 1}, left{p[0], p[1]},
          right{p[2], p[3]};
      const auto prop = dnnl::prop_kind::forward_inference;
      const auto algo = dnnl::algorithm::convolution_direct;
      const auto desc = bias ? dnnl::convolution_forward::desc(prop, algo, src, any, bias_md, dst,
                                                               strides, dilates, left, right)
                             : dnnl::convolution_forward::desc(prop, algo, src, any, dst, strides,
                                                               dilates, left, right);
      dnnl::primitive_attr attr;
      if (relu || hardswish) {
        dnnl::post_ops ops;
        ops.append_eltwise(
            1.0f, relu ? dnnl::algorithm::eltwise_relu : dnnl::algorithm::eltwise_hardswish, 0.0f,
            0.0f);
        attr.set_post_ops(ops);
      }
      const dnnl::convolution_forward::primitive_desc pd(desc, attr, *engine_);
      if (std::string(pd.impl_info_str()).find("ref") != std::string::npos) return false;
      memory given({wdims, f32, groups > 1 ? memory::format_tag::goihw : memory::format_tag::oihw},
                   *engine_, weights.data());
      memory packed(pd.weights_desc(), *engine_);
      dnnl::reorder(given, packed).execute(*stream_, given, packed);
      stream_->wait();
      std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(src, *engine_, at(in))},
                                           {DNNL_ARG_WEIGHTS, packed},
                                           { DNNL_ARG_DST,
                                             memory(dst, *engine_, at(out)) }};
      if (bias) {
        memory b(bias_md, *engine_);
        std::copy(bias->begin(), bias->end(), static_cast<float*>(b.get_data_handle()));
        args.emplace(DNNL_ARG_BIAS, b);
      }
      dnnl::convolution_forward conv(pd);
      dnnl::stream* stream = stream_.get();
      steps_.push_back(
          {n.name(), {}, nullptr, nullptr, [conv, args, stream] { conv.execute(*stream, args); }});
      return true;
    } catch (const dnnl::error&) {
      return false;
    }
#else
    (void)n, (void)in, (void)out, (void)relu, (void)hardswish, (void)groups, (void)k, (void)s;
    (void)d, (void)p, (void)weights, (void)bias;
    return false;
#endif
  }

  void build_binary(const onnx::NodeProto& n, const Value& out) {
    const bool add = n.op_type() == "Add";
    const Constant* a = constant(n.input(0));
    const Constant* b = constant(n.input(1));
    std::vector<size_t> shape_a, shape_b;
    const float* pa;
    const float* pb;
    const auto activation = [&](const std::string& name, std::vector<size_t>* shape) {
      const Value& v = value(name);
      require_contiguous(n, {&v});
      *shape = {1, size_t(v.h), size_t(v.w), size_t(v.c)};
      return at(v);
    };
    if (a) {
      pb = activation(n.input(1), &shape_b);
      shape_a = broadcast_shape(*a, value(n.input(1)), n);
      pa = a->data.data();
    } else if (b) {
      pa = activation(n.input(0), &shape_a);
      shape_b = broadcast_shape(*b, value(n.input(0)), n);
      pb = b->data.data();
    } else {
      pa = activation(n.input(0), &shape_a);
      pb = activation(n.input(1), &shape_b);
    }
    require_contiguous(n, {&out});
    xnn_operator_t op = nullptr;
    if (add)
      check(xnn_create_add_nd_f32(-kInf, kInf, 0, &op), n, "creating");
    else
      check(xnn_create_multiply_nd_f32(-kInf, kInf, 0, &op), n, "creating");
    const pthreadpool_t pool = pool_for(double(out.pixels()) * double(out.c));
    add_op(n, op, pool);
    // The constants stay in constants_, which lives as long as the operator reads them.
    if (add)
      check(xnn_setup_add_nd_f32(op, shape_a.size(), shape_a.data(), shape_b.size(), shape_b.data(),
                                 pa, pb, at(out), pool),
            n, "binding");
    else
      check(xnn_setup_multiply_nd_f32(op, shape_a.size(), shape_a.data(), shape_b.size(),
                                      shape_b.data(), pa, pb, at(out), pool),
            n, "binding");
  }

  static void require_contiguous(const onnx::NodeProto& n,
                                 std::initializer_list<const Value*> values) {
    for (const Value* v : values)
      if (!v->contiguous())
        throw Failure("node " + n.name() + " (" + n.op_type() +
                      ") reads or writes a concatenation part in place");
  }

  // The computed classes into their channels of the [1, C, H, W] heatmap; the others stay 0.
  void scatter_heatmap(const Value& v) {
    if (heatmap_.empty())
      heatmap_ = cv::Mat(std::vector<int>{1, heat_channels_, v.h, v.w}, CV_32F, cv::Scalar(0));
    const float* src = at(v);
    float* dst = heatmap_.ptr<float>();
    const size_t pixels = v.pixels();
    for (size_t j = 0; j < heat_classes_.size(); ++j) {
      float* plane = dst + size_t(heat_classes_[j]) * pixels;
      for (size_t p = 0; p < pixels; ++p) plane[p] = src[p * v.stride + j];
    }
  }

  // NHWC to the [1, C, H, W] blob the decoder reads: a blocked transpose of pixels x channels.
  void to_nchw(const Value& v, cv::Mat* blob) const {
    blob->create(std::vector<int>{1, v.c, v.h, v.w}, CV_32F);
    const cv::Mat nhwc(int(v.pixels()), v.c, CV_32F, at(v), v.stride * sizeof(float));
    cv::Mat nchw(v.c, int(v.pixels()), CV_32F, blob->ptr<float>());
    cv::transpose(nhwc, nchw);
  }

  // Owners first: members are destroyed also when the constructor throws half-way.
  struct Operators {
    std::vector<xnn_operator_t> list;
    ~Operators() {
      for (xnn_operator_t op : list) xnn_delete_operator(op);
    }
  };
  std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> threads_{nullptr,
                                                                        pthreadpool_destroy};
  Operators operators_;
  pthreadpool_t pool_ = nullptr;
#if TRIPLINE_WITH_ONEDNN
  std::unique_ptr<dnnl::engine> engine_;  // set when convolutions may go to oneDNN
  std::unique_ptr<dnnl::stream> stream_;
#endif
  int threads_count_ = 1;
  std::vector<int> heat_classes_;  // the heatmap channels computed; empty: all
  int heat_channels_ = 0;          // the heatmap's channels in the model
  int pruned_conv_ = -1;           // the node computing only heat_classes_
  bool onednn_ = false;            // convolutions may go to oneDNN
  bool uses_onednn_ = false;       // some do
  std::map<std::string, Constant> constants_;
  std::map<std::string, Value> values_;
  std::map<std::string, int> producer_;
  std::map<std::string, std::string> alias_;
  std::set<int> fused_relu_, fused_hardswish_;
  std::set<std::string> in_place_;
  std::vector<Storage> storages_;
  std::vector<std::vector<float>> blocks_;
  std::vector<Step> steps_;
  std::string input_name_;
  std::vector<std::string> outputs_;
  cv::Mat heatmap_, wh_;
};

}  // namespace

std::unique_ptr<NnBackend> make_xnnpack_backend(const std::string& model, cv::Size size,
                                                int threads, std::string* error,
                                                const std::vector<int>& heatmap_classes,
                                                bool onednn) {
  std::ifstream file(model, std::ios::binary);
  if (!file) {
    *error = "cannot open " + model;
    return nullptr;
  }
  onnx::ModelProto proto;
  if (!proto.ParseFromIstream(&file)) {
    *error = model + " is not an ONNX model";
    return nullptr;
  }
  try {
    return std::make_unique<XnnpackBackend>(proto.graph(), size, std::max(1, threads),
                                            heatmap_classes, onednn);
  } catch (const Failure& e) {
    *error = e.what();
    return nullptr;
  }
}

}  // namespace board
