/*
 * Turns an ONNX graph into a memory plan for one input size. The constructor reads the constants,
 * infers every shape, may narrow the heatmap, folds nodes together, gives each activation a
 * storage and finally packs the storages into blocks of memory. Each step relies on the maps the
 * earlier ones filled, so their order is fixed. Activations are looked up by name, through
 * aliases, and a storage's first and last node decide which others may reuse its block. What
 * cannot be planned throws Failure.
 */
#include "nn_plan.h"

#include <xnnpack.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "nn_ops.h"

namespace board::nn {

namespace {

Constant read_constant(const onnx::TensorProto& t) {
  if (t.data_type() != onnx::TensorProto::FLOAT)
    throw Failure("constant " + t.name() + " is not float");
  Constant c;
  // Starts at 1 so that a scalar, which has no dimensions, counts one value; a zero dimension
  // makes the count 0.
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

}  // namespace

const onnx::AttributeProto* attribute(const onnx::NodeProto& n, const char* name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

std::vector<int64_t> ints(const onnx::NodeProto& n, const char* name,
                          std::vector<int64_t> fallback) {
  const auto* a = attribute(n, name);
  // The fallback stands in only for an absent attribute: one that is present with an empty list
  // gives an empty vector.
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

int64_t integer(const onnx::NodeProto& n, const char* name, int64_t fallback) {
  const auto* a = attribute(n, name);
  return a ? a->i() : fallback;
}

Failure node_failure(const onnx::NodeProto& n, const std::string& why) {
  return Failure("node " + n.name() + " (" + n.op_type() + "): " + why);
}

void require_contiguous(const onnx::NodeProto& n, std::initializer_list<const Value*> values) {
  for (const Value* v : values)
    if (!v->contiguous())
      throw Failure("node " + n.name() + " (" + n.op_type() +
                    ") reads or writes a concatenation part in place");
}

Plan::Plan(const onnx::GraphProto& graph, cv::Size size, std::vector<int> heat_classes)
    : heat_classes_(std::move(heat_classes)) {
  for (const auto& t : graph.initializer()) constants_[t.name()] = read_constant(t);
  infer_shapes(graph, size);
  // Taken before pruning narrows the output, because prune_heatmap checks the class numbers
  // against the model's own channel count.
  heat_channels_ = values_.at(outputs_[0]).c;
  if (!heat_classes_.empty()) prune_heatmap(graph);
  fold(graph);
  place(graph);
  allocate();
}

const Value& Plan::value(const std::string& name) const {
  auto it = values_.find(resolve(name));
  if (it == values_.end()) throw Failure("activation " + name + " is not known");
  return it->second;
}

// Looks the name up as it stands, without following aliases as value() does.
const Constant* Plan::constant(const std::string& name) const {
  auto it = constants_.find(name);
  return it == constants_.end() ? nullptr : &it->second;
}

const Folds& Plan::folds(int node) const {
  // One shared empty entry, so a reference can be returned for a node without folds and the map
  // stays unchanged.
  static const Folds none;
  const auto it = folds_.find(node);
  return it == folds_.end() ? none : it->second;
}

int Plan::producer(const std::string& name) const {
  auto it = producer_.find(resolve(name));
  if (it == producer_.end()) throw Failure("activation " + name + " has no producer");
  return it->second;
}

std::string Plan::resolve(std::string name) const {
  // Follows alias after alias until a name has none: with c to b and b to a, c resolves to a. A
  // cycle would never end.
  for (auto it = alias_.find(name); it != alias_.end(); it = alias_.find(name)) name = it->second;
  return name;
}

// The one input, the two outputs, and every node's output shape through its table entry.
void Plan::infer_shapes(const onnx::GraphProto& graph, cv::Size size) {
  for (const auto& in : graph.input()) {
    // ONNX models may list their initializers among the inputs too; those are not fed by the
    // caller.
    if (constants_.count(in.name())) continue;
    if (!input_name_.empty()) throw Failure("the model has more than one input");
    input_name_ = in.name();
  }
  if (input_name_.empty()) throw Failure("the model has no input");
  for (const auto& out : graph.output()) outputs_.push_back(out.name());
  if (outputs_.size() != 2)
    throw Failure("the model does not give two outputs (heatmap, box sizes)");

  // Counts reads, not nodes: a node that takes a value twice adds two. A graph output gets one
  // more below, so an output that a node also reads never counts as having a single reader.
  for (const auto& n : graph.node())
    for (const auto& i : n.input()) ++readers_[i];
  for (const auto& o : outputs_) ++readers_[o];

  values_[input_name_] = {size.height, size.width, 3};
  for (int k = 0; k < graph.node_size(); ++k) {
    const auto& n = graph.node(k);
    if (n.output_size() != 1)
      throw Failure("node " + n.name() + " (" + n.op_type() + ") has several outputs");
    const Op* op = find_op(n.op_type());
    if (!op) throw node_failure(n, "this operation is not supported");
    // The shape comes from inputs already in values_, so nodes must stand after their producers,
    // as ONNX requires.
    values_[n.output(0)] = op->shape(*this, n);
    producer_[n.output(0)] = k;
  }
}

// The heatmap's last convolution computes only the classes asked for, when a chain of per-channel
// steps that nothing else reads leads from it to the output: a tenth of the work at 80 classes.
void Plan::prune_heatmap(const onnx::GraphProto& graph) {
  // Names from the output back to the convolution. Their channel counts change only once the whole
  // chain has passed, so an early return leaves the model unpruned.
  std::vector<std::string> chain;
  for (std::string name = outputs_[0];;) {
    const auto p = producer_.find(name);
    if (p == producer_.end()) return;
    const auto& n = graph.node(p->second);
    chain.push_back(name);
    if (n.op_type() == "Conv") {
      if (integer(n, "group", 1) != 1) return;
      for (int c : heat_classes_)
        if (c < 0 || c >= heat_channels_) return;
      pruned_conv_ = p->second;
      break;
    }
    if (n.op_type() != "Sigmoid" && n.op_type() != "Identity" && n.op_type() != "Relu") return;
    // Another reader would still expect all the channels.
    if (readers_[n.input(0)] != 1) return;
    name = n.input(0);
  }
  // With 80 classes in the model and {0, 2} asked for, each value of the chain becomes 2 channels
  // wide.
  for (const auto& v : chain) values_[v].c = int(heat_classes_.size());
}

// Storages: one per activation, except aliases, concatenation parts written in place and outputs
// summed in place into a residual's storage; then each storage's lifetime, through aliases.
void Plan::place(const onnx::GraphProto& graph) {
  const auto new_storage = [&](Value& v, int first) {
    v.storage = int(storages_.size());
    v.offset = 0;
    v.stride = size_t(v.c);
    // The lifetime starts as the writing node alone; touch() extends it later.
    storages_.push_back({v.pixels() * size_t(v.c), first, first});
  };
  new_storage(values_[input_name_], -1);
  for (int k = 0; k < graph.node_size(); ++k) {
    const auto& n = graph.node(k);
    const std::string& o = n.output(0);
    if (alias_.count(o)) continue;
    const Folds& f = folds(k);
    if (!f.sum.empty()) {
      // Having a storage already, the output skips new_storage below and lands on the residual.
      values_[o].storage = value(f.sum).storage;
      values_[o].stride = size_t(values_[o].c);
    }
    if (values_[o].storage < 0) new_storage(values_[o], k);
    if (n.op_type() != "Concat") continue;
    size_t channel = 0;
    for (const auto& part : n.input()) {
      // Parts of 64 and 32 channels get offsets 0 and 64, both with stride 96, so pixel p of the
      // second is at 64 + 96p.
      Value& v = values_[resolve(part)];
      // A storage begun before the part's producer is shared with an earlier value, such as a
      // residual summed in place, and cannot move.
      if (in_place_part(graph, k, part) && storages_[size_t(v.storage)].first == producer(part)) {
        storages_[size_t(v.storage)].floats = 0;  // never used
        v.storage = values_[o].storage;
        v.offset = channel;
        v.stride = size_t(values_[o].c);
        // The buffer must be live from its earliest part on: with parts made by nodes 5 and 8 for
        // a concatenation at 9, first drops from 9 to 5. Otherwise another activation could hold
        // that memory while a part is written.
        storages_[size_t(v.storage)].first =
            std::min(storages_[size_t(v.storage)].first, producer(part));
        in_place_.insert(part);
      }
      channel += size_t(v.c);
    }
  }
  // A second pass, because lifetimes must be recorded on the final storages, after parts have
  // moved into their concatenations.
  for (int k = 0; k < graph.node_size(); ++k) {
    for (const auto& i : graph.node(k).input())
      if (!constants_.count(i) && !i.empty()) touch(i, k);
    // The squeeze-and-excite product is made when the convolution runs.
    const Folds& f = folds(k);
    if (!f.scale.empty()) {
      touch(f.scale, k);
      touch(f.scale_of, k);
    }
    if (!f.out_scale.empty()) touch(f.out_scale, k);
    // An expansion may be computed with its depthwise convolution.
    if (f.expansion >= 0) touch(graph.node(f.expansion).input(0), k);
  }
  // Never free again within the pass, so no later activation overwrites a result.
  for (const auto& o : outputs_) touch(o, std::numeric_limits<int>::max());
  touch(input_name_, std::numeric_limits<int>::max());  // written by the caller between passes
}

void Plan::touch(const std::string& name, int node) {
  Storage& s = storages_.at(size_t(value(name).storage));
  s.last = std::max(s.last, node);
}

// Storages whose lifetimes do not overlap share memory: the biggest activations of a pass
// then stay in the caches.
void Plan::allocate() {
  std::vector<size_t> order(storages_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // In order of first write, one number per block, the last read of its latest user, is enough to
  // tell whether it is free.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return storages_[a].first < storages_[b].first; });
  blocks_.clear();
  std::vector<int> free_after;
  for (size_t i : order) {
    Storage& s = storages_[i];
    if (s.floats == 0) continue;
    int best = -1;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      // A block last read by node 7 is not free for a value node 7 writes, since the node reads
      // and writes at once; node 8 may have it. Among the free blocks that fit, the smallest wins.
      if (free_after[b] >= s.first || blocks_[b].size() < s.floats) continue;
      if (best < 0 || blocks_[b].size() < blocks_[size_t(best)].size()) best = int(b);
    }
    if (best < 0) {
      // XNNPACK's kernels may read a few bytes past the end of a buffer.
      blocks_.emplace_back(s.floats + XNN_EXTRA_BYTES / sizeof(float) + 16, 0.0f);
      free_after.push_back(0);
      best = int(blocks_.size() - 1);
    }
    // The pointer stays valid as blocks_ grows: moving the inner vectors keeps their buffers where
    // they are.
    s.data = blocks_[size_t(best)].data();
    free_after[size_t(best)] = s.last;
  }
}

}  // namespace board::nn
