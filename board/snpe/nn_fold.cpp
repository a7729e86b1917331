// What each node's work folds into, so that a pass makes fewer passes over memory and fewer
// steps wait for each other:
// - after a convolution, the chain of nodes that only it feeds: Relu, HardSwish, Sigmoid,
//   HardSigmoid, Add or Mul with a scalar (its post-ops), and a residual Add of a value that
//   nothing reads afterwards (summed in place, in that value's storage);
// - the squeeze-and-excite product Mul(vector, x) that only a 1x1 convolution reads becomes that
//   convolution's input, made tile by tile just before it is read; one that only depthwise
//   convolutions without bias read scales their outputs instead, as they write them;
// - a GlobalAveragePool of a convolution's output, or of a concatenation of parts written in
//   place, sums the output as its producers write it;
// - a Relu of a concatenation goes to the producers of its parts;
// - a 1x1 convolution whose output (after its post-ops) only a depthwise convolution reads goes
//   with that one, which the builder may then compute band by band with it;
// - an Identity is another name of its input.
// The folded nodes' outputs become other names (aliases) of the values that now hold them.
#include <limits>

#include "nn_ops.h"
#include "nn_plan.h"

namespace board::nn {

namespace {

const float kInf = std::numeric_limits<float>::infinity();

bool pointwise_conv(const onnx::NodeProto& n, const Plan& plan) {
  const Constant* w = plan.constant(n.input(1));
  return n.op_type() == "Conv" && w && w->dims.size() == 4 && w->dims[2] == 1 && w->dims[3] == 1 &&
         integer(n, "group", 1) == 1 && ints(n, "strides", {1, 1}) == std::vector<int64_t>{1, 1} &&
         ints(n, "pads", {0, 0, 0, 0}) == std::vector<int64_t>{0, 0, 0, 0};
}

// A depthwise convolution of a value of that many channels, without bias: its output channel c is
// channel c of its input through that channel's kernel, so scaling one scales the other.
bool unbiased_depthwise(const onnx::NodeProto& n, const Plan& plan, int channels) {
  const Constant* w = plan.constant(n.input(1));
  return n.op_type() == "Conv" && w && w->dims.size() == 4 && w->dims[0] == channels &&
         w->dims[1] == 1 && integer(n, "group", 1) == channels &&
         (n.input_size() < 3 || n.input(2).empty());
}

}  // namespace

bool as_eltwise(const Plan& plan, const onnx::NodeProto& n, std::vector<Eltwise>* ops,
                std::string* input) {
  const std::string& op = n.op_type();
  if (n.input_size() == 0) return false;
  *input = n.input(0);
  if (op == "Relu") {
    ops->push_back({Eltwise::kClamp, 0.0f, kInf});
  } else if (op == "HardSwish") {
    ops->push_back({Eltwise::kHardSwish});
  } else if (op == "Sigmoid") {
    ops->push_back({Eltwise::kSigmoid});
  } else if (op == "HardSigmoid") {
    ops->push_back({Eltwise::kAffine, real(n, "alpha", 0.2f), real(n, "beta", 0.5f)});
    ops->push_back({Eltwise::kClamp, 0.0f, 1.0f});
  } else if ((op == "Add" || op == "Mul") && n.input_size() == 2) {
    for (int i = 0; i < 2; ++i) {
      const Constant* c = plan.constant(n.input(i));
      if (!c || c->data.size() != 1 || plan.constant(n.input(1 - i))) continue;
      *input = n.input(1 - i);
      ops->push_back(op == "Add" ? Eltwise{Eltwise::kAffine, 1.0f, c->data[0]}
                                 : Eltwise{Eltwise::kAffine, c->data[0], 0.0f});
      return true;
    }
    return false;
  } else {
    return false;
  }
  return true;
}

void Plan::fold(const onnx::GraphProto& graph) {
  for (int k = 0; k < graph.node_size(); ++k)
    if (graph.node(k).op_type() == "Identity")
      alias(graph.node(k).output(0), graph.node(k).input(0), k);
  // In the graph's order, so that a node's inputs have their final names when it is looked at.
  for (int k = 0; k < graph.node_size(); ++k) {
    if (absorbed(k)) continue;
    const std::string& op = graph.node(k).op_type();
    if (op == "Conv") {
      fold_chain(graph, k);
      fold_expansion(graph, k);
    }
    if (op == "Mul") fold_scale(graph, k);
    if (op == "GlobalAveragePool") fold_sums(graph, k);
    if (op == "Relu") fold_concat_relu(graph, k);
  }
}

void Plan::fold_chain(const onnx::GraphProto& graph, int conv) {
  Folds& f = folds_[conv];
  std::string current = graph.node(conv).output(0);
  for (;;) {
    const std::vector<int> readers = readers_of(graph, current);
    if (readers.size() != 1 || is_output(current)) return;
    const auto& n = graph.node(readers[0]);
    std::string input;
    if (!as_eltwise(*this, n, &f.post, &input)) {
      if (n.op_type() != "Add" || n.input_size() != 2 || constant(n.input(0)) ||
          constant(n.input(1)))
        return;
      const std::string& o = resolve(n.input(0)) == resolve(current) ? n.input(1) : n.input(0);
      if (!fold_sum(graph, conv, readers[0], o)) return;
    }
    alias(n.output(0), current, readers[0]);
    current = n.output(0);
  }
}

// The residual is summed in place when it directly follows the convolution, has its shape, was
// made before it and nothing but the Add reads it from the convolution on.
bool Plan::fold_sum(const onnx::GraphProto& graph, int conv, int add, const std::string& other) {
  Folds& f = folds_[conv];
  const std::string o = resolve(other);
  const Value& v = value(o);
  const Value& out = value(graph.node(conv).output(0));
  if (!f.sum.empty() || !f.post.empty() || !f.out_scale.empty() || o == input_name_ ||
      is_output(o) || !producer_.count(o) || producer_.at(o) >= conv || v.h != out.h ||
      v.w != out.w || v.c != out.c)
    return false;
  for (int r : readers_of(graph, o))
    if (r != add && r >= conv) return false;
  f.sum = o;
  sum_targets_.insert(o);
  return true;
}

void Plan::fold_scale(const onnx::GraphProto& graph, int mul) {
  const auto& n = graph.node(mul);
  if (n.input_size() != 2 || constant(n.input(0)) || constant(n.input(1))) return;
  const Value& a = value(n.input(0));
  const Value& b = value(n.input(1));
  const bool a_vector = a.pixels() == 1, b_vector = b.pixels() == 1;
  if (a_vector == b_vector || a.c != b.c || is_output(n.output(0))) return;
  const std::vector<int> readers = readers_of(graph, n.output(0));
  const std::string& vector = a_vector ? n.input(0) : n.input(1);
  const std::string& image = a_vector ? n.input(1) : n.input(0);
  if (readers.size() == 1 && pointwise_conv(graph.node(readers[0]), *this) &&
      resolve(graph.node(readers[0]).input(0)) == n.output(0)) {
    Folds& f = folds_[readers[0]];
    f.scale = vector;
    f.scale_of = image;
    absorbed_.insert(mul);
    return;
  }
  if (readers.empty()) return;
  for (int r : readers)
    if (!unbiased_depthwise(graph.node(r), *this, a.c) ||
        resolve(graph.node(r).input(0)) != n.output(0))
      return;
  for (int r : readers) folds_[r].out_scale = vector;
  alias(n.output(0), image, mul);
}

// A GlobalAveragePool of a convolution's output, or of a concatenation whose parts their
// producers write in place: the producers sum the channels they write.
void Plan::fold_sums(const onnx::GraphProto& graph, int pool) {
  const std::string x = resolve(graph.node(pool).input(0));
  if (!producer_.count(x)) return;
  const int k = producer_.at(x);
  const auto& n = graph.node(k);
  const size_t channels = size_t(value(x).c);
  if (n.op_type() == "Conv") {
    folds_[k].sums_for = pool;
    folds_[k].sums_channels = channels;
  } else if (n.op_type() == "Concat") {
    for (const auto& part : n.input()) {
      const int p = producer_.count(resolve(part)) ? producer_.at(resolve(part)) : -1;
      if (!in_place_part(graph, k, part) ||
          (graph.node(p).op_type() != "Conv" && graph.node(p).op_type() != "Resize"))
        return;
    }
    size_t channel = 0;
    for (const auto& part : n.input()) {
      Folds& f = folds_[producer_.at(resolve(part))];
      f.sums_for = pool;
      f.sums_channel = channel;
      f.sums_channels = channels;
      channel += size_t(value(part).c);
    }
  } else {
    return;
  }
  sums_folded_.insert(pool);
}

void Plan::fold_concat_relu(const onnx::GraphProto& graph, int relu) {
  const std::string q = resolve(graph.node(relu).input(0));
  if (!producer_.count(q) || is_output(q)) return;
  const int concat = producer_.at(q);
  const auto& c = graph.node(concat);
  if (c.op_type() != "Concat" || readers_of(graph, q) != std::vector<int>{relu}) return;
  for (const auto& part : c.input())
    if (!in_place_part(graph, concat, part)) return;
  for (const auto& part : c.input())
    folds_[producer_.at(resolve(part))].post.push_back({Eltwise::kClamp, 0.0f, kInf});
  alias(graph.node(relu).output(0), q, relu);
}

// Only when every node between the two was folded away, so that computing the expansion later,
// with the depthwise convolution, changes no order of reads and writes.
void Plan::fold_expansion(const onnx::GraphProto& graph, int depthwise) {
  const auto& d = graph.node(depthwise);
  const std::string x = resolve(d.input(0));
  const Constant* w = constant(d.input(1));
  if (!producer_.count(x) || is_output(x) || !w || w->dims.size() != 4 || w->dims[1] != 1 ||
      integer(d, "group", 1) != value(x).c || w->dims[0] != value(x).c ||
      ints(d, "dilations", {1, 1}) != std::vector<int64_t>{1, 1} || depthwise == pruned_conv_ ||
      !folds(depthwise).out_scale.empty())
    return;
  const int e = producer_.at(x);
  const auto& n = graph.node(e);
  const Folds& f = folds(e);
  if (!pointwise_conv(n, *this) || e == pruned_conv_ || !f.sum.empty() || !f.scale.empty() ||
      f.sums_for >= 0 || f.expansion >= 0 || readers_of(graph, x) != std::vector<int>{depthwise})
    return;
  for (int k = e + 1; k < depthwise; ++k)
    if (!absorbed(k)) return;
  folds_[depthwise].expansion = e;
  absorbed_.insert(e);
}

// A part goes straight into its concatenation's buffer when its producer writes through a pixel
// stride, only the concatenation reads it and its storage is its own.
bool Plan::in_place_part(const onnx::GraphProto& graph, int concat, const std::string& part) const {
  const std::string p = resolve(part);
  if (!producer_.count(p) || p == input_name_ || is_output(p) || sum_targets_.count(p))
    return false;
  const int k = producer_.at(p);
  const auto it = folds_.find(k);
  return find_op(graph.node(k).op_type())->strided_output &&
         (it == folds_.end() || it->second.sum.empty()) &&
         readers_of(graph, p) == std::vector<int>{concat};
}

// The nodes that read the value of that name under any of its names, in order; folded ones are
// not readers any more.
std::vector<int> Plan::readers_of(const onnx::GraphProto& graph, const std::string& name) const {
  const std::string v = resolve(name);
  std::vector<int> readers;
  for (int k = 0; k < graph.node_size(); ++k) {
    if (absorbed(k)) continue;
    for (const auto& i : graph.node(k).input()) {
      if (!i.empty() && !constants_.count(i) && resolve(i) == v) {
        readers.push_back(k);
        break;
      }
    }
  }
  return readers;
}

bool Plan::is_output(const std::string& name) const {
  const std::string v = resolve(name);
  for (const auto& o : outputs_)
    if (resolve(o) == v) return true;
  return false;
}

void Plan::alias(const std::string& name, const std::string& to, int node) {
  alias_[name] = to;
  absorbed_.insert(node);
}

}  // namespace board::nn
