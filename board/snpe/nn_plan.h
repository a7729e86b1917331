// The detector's network as planned for one input size, for the XNNPACK backend: the ONNX
// graph's constants, the shape and place of every activation, the element-wise steps folded into
// their producers, and the memory, shared by activations whose lifetimes do not overlap.
// Activations are NHWC: pixel p of a value is at floats offset + p * stride of its storage, so a
// concatenation's parts can be written side by side into its buffer.
// The planner (nn_plan.cpp), the operator table (nn_ops.cpp) and the builder (nn_network.cpp)
// share these types; nothing else uses them.
#pragma once

#include <onnx/onnx_pb.h>

#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace board::nn {

// Why a model cannot be built: the backend then refuses it with this text.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// An element-wise step folded into the node before it.
struct Eltwise {
  enum Kind { kClamp, kHardSwish, kSigmoid, kAffine } kind;
  float a = 0, b = 0;  // kClamp: to [a, b]; kAffine: a * x + b
};

// What a node does besides its own operation, folded into it from the nodes around it. Only
// convolutions take all of it; a Resize takes clamps and sums.
struct Folds {
  // A residual added to the convolution's result before post: the output shares its storage and
  // the sum is made in place.
  std::string sum;
  std::vector<Eltwise> post;  // on each output value, in order
  // The input is the product of scale_of and the per-channel vector scale, made tile by tile
  // just before the convolution reads it (a 1x1 convolution, so a tile needs its own rows only).
  std::string scale, scale_of;
  // A per-channel vector that multiplies the output, before the post-ops: the squeeze-and-excite
  // product Mul(vector, x) where only depthwise convolutions without bias read it, which then
  // read x (a channel of their output is made of that channel of the input alone).
  std::string out_scale;
  // Per-channel sums of the output, from channel sums_channel on, for the GlobalAveragePool node
  // sums_for after it (of this output, or of the concatenation it is a part of); -1: none.
  int sums_for = -1;
  size_t sums_channel = 0, sums_channels = 0;  // where its channels go, of how many in all
  // A depthwise convolution's input made by this 1x1 convolution (node index, absorbed), which
  // nothing else reads: the builder may compute the two band by band, the expansion's rows
  // read while they are in cache; -1: none. The expansion's input lives until this node.
  int expansion = -1;
};

class Plan;
// The node as element-wise steps on one value: Relu, HardSwish, Sigmoid, HardSigmoid, or Add or
// Mul with a scalar constant; *input is that value. False for any other node.
bool as_eltwise(const Plan& plan, const onnx::NodeProto& n, std::vector<Eltwise>* ops,
                std::string* input);

// The node's attribute of that name, or nullptr.
const onnx::AttributeProto* attribute(const onnx::NodeProto& n, const char* name);
std::vector<int64_t> ints(const onnx::NodeProto& n, const char* name,
                          std::vector<int64_t> fallback);
std::string text(const onnx::NodeProto& n, const char* name, const std::string& fallback);
float real(const onnx::NodeProto& n, const char* name, float fallback);
int64_t integer(const onnx::NodeProto& n, const char* name, int64_t fallback);

// "node NAME (TYPE): why", the one line that refuses a model for one of its nodes.
Failure node_failure(const onnx::NodeProto& n, const std::string& why);
// Throws for a value that is a concatenation part written in place, for the steps that read or
// write only whole buffers.
void require_contiguous(const onnx::NodeProto& n, std::initializer_list<const Value*> values);

class Plan {
 public:
  // heat_classes: when not empty, the heatmap channels computed (where the graph allows).
  // Throws Failure for a graph it cannot plan, naming the node.
  Plan(const onnx::GraphProto& graph, cv::Size size, std::vector<int> heat_classes);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // The activation of that name (through aliases); throws for an unknown one.
  const Value& value(const std::string& name) const;
  const Constant* constant(const std::string& name) const;
  float* at(const Value& v) const { return storages_[size_t(v.storage)].data + v.offset; }

  // The node's work is done by another one (folded into it) or is none (Identity).
  bool absorbed(int node) const { return absorbed_.count(node) > 0; }
  // What the node does besides its own operation (empty for most).
  const Folds& folds(int node) const;
  // A GlobalAveragePool node whose sums the producers of its input make.
  bool sums_folded(int node) const { return sums_folded_.count(node) > 0; }
  // A concatenation part that its producer writes straight into the concatenation's buffer.
  bool written_in_place(const std::string& part) const { return in_place_.count(part) > 0; }
  int producer(const std::string& name) const;

  int pruned_conv() const { return pruned_conv_; }  // the node computing only heat_classes
  const std::vector<int>& heat_classes() const { return heat_classes_; }
  int heat_channels() const { return heat_channels_; }  // the heatmap's channels in the model
  const std::string& input_name() const { return input_name_; }
  const std::vector<std::string>& outputs() const { return outputs_; }  // heatmap, box sizes

 private:
  struct Storage {
    size_t floats = 0;
    int first = 0, last = 0;  // nodes that write it first and read it last
    float* data = nullptr;
  };

  void infer_shapes(const onnx::GraphProto& graph, cv::Size size);
  void prune_heatmap(const onnx::GraphProto& graph);
  // nn_fold.cpp: what each node's work folds into.
  void fold(const onnx::GraphProto& graph);
  void fold_chain(const onnx::GraphProto& graph, int conv);
  bool fold_sum(const onnx::GraphProto& graph, int conv, int add, const std::string& other);
  void fold_scale(const onnx::GraphProto& graph, int mul);
  void fold_sums(const onnx::GraphProto& graph, int pool);
  void fold_concat_relu(const onnx::GraphProto& graph, int relu);
  void fold_expansion(const onnx::GraphProto& graph, int depthwise);
  bool in_place_part(const onnx::GraphProto& graph, int concat, const std::string& part) const;
  std::vector<int> readers_of(const onnx::GraphProto& graph, const std::string& name) const;
  bool is_output(const std::string& name) const;
  void alias(const std::string& name, const std::string& to, int node);

  void place(const onnx::GraphProto& graph);
  void allocate();
  std::string resolve(std::string name) const;
  void touch(const std::string& name, int node);

  std::map<std::string, Constant> constants_;
  std::map<std::string, Value> values_;
  std::map<std::string, int> producer_, readers_;
  std::map<std::string, std::string> alias_;
  std::map<int, Folds> folds_;
  std::set<int> absorbed_, sums_folded_;
  std::set<std::string> in_place_, sum_targets_;
  std::vector<Storage> storages_;
  std::vector<std::vector<float>> blocks_;
  std::vector<int> heat_classes_;
  int heat_channels_ = 0;
  int pruned_conv_ = -1;
  std::string input_name_;
  std::vector<std::string> outputs_;
};

}  // namespace board::nn
