// The XNNPACK backend's network as built for one input size: its steps, in the graph's order,
// each bound to its buffers once at start-up, so that a pass only runs them. Every step runs on
// the one thread pool (nn_pool.h): the convolutions in tiles of output rows (oneDNN's or
// XNNPACK's), everything else in our own loops over rows. Every step reports its failure; a failed
// pass says which step failed and why, in one line.
#pragma once

#include <xnnpack.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nn_onednn.h"
#include "nn_plan.h"
#include "nn_pool.h"

namespace board::nn {

// Throws Failure naming the node when an XNNPACK call did not succeed.
void check(xnn_status status, const onnx::NodeProto& n, const char* what);

// Per-channel sums of a value, one row of channels per part of it that a thread summed. Several
// producers (of a concatenation's parts) each sum their channels, in as many rows as they have
// parts; the other rows of their channels stay 0.
struct ChannelSums {
  std::vector<float> data;
  size_t parts = 0, channels = 0;
  // Row part of the producer's channels, from channel on.
  float* row(size_t part, size_t channel) { return data.data() + part * channels + channel; }
};

class Network {
 public:
  // threads: 1 or more; onednn: convolutions may go to oneDNN. Throws Failure when XNNPACK
  // or the threads cannot start.
  Network(int threads, bool onednn);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Every node through its entry in the operator table; throws Failure naming the node.
  void build(const onnx::GraphProto& graph, const Plan& plan);
  // One pass; false, with *error saying which step failed, when one did. The pool's workers
  // sleep when it returns.
  bool run(std::string* error);
  // Milliseconds per pass by kind of layer over that many passes, one kind a line.
  std::string profile(int passes);
  bool uses_onednn() const { return uses_onednn_; }
  Pool& pool() { return pool_; }

  // For the operator table.
  const Plan& plan() const { return *plan_; }
  // Node k of the graph being built (only while build() runs).
  const onnx::NodeProto& node(int k) const { return graph_->node(k); }
  // oneDNN's convolutions, or nullptr where they are not used.
  Onednn* onednn() { return onednn_.get(); }
  // How many parts a step of this much work (multiply-adds or values) over that many rows is cut
  // into: one per thread, or one for the small steps (the squeeze-and-excite vectors), where
  // waking the other threads costs more than they save.
  size_t parts_for(double work, size_t rows) const;
  static constexpr double kSmallWork = 20000;
  // The network owns op from here on, also when binding it fails afterwards.
  void own(xnn_operator_t op) { operators_.push_back(op); }
  // A step of our own; it returns false, with the reason, when it failed.
  using StepFn = std::function<bool(std::string* error)>;
  void add_step(const onnx::NodeProto& n, std::string kind, StepFn fn, bool onednn = false);
  // Our own step over rows [begin, end) of parts: rows of [0, rows), spread over the pool.
  void add_rows_step(const onnx::NodeProto& n, std::string kind, size_t rows, size_t parts,
                     std::function<void(size_t part, size_t begin, size_t end)> fn);
  // Multiply-adds of the last step added, for the profile.
  void count_macs(double macs) { steps_.back().macs = macs; }
  // A buffer that lives as long as the network (with room for XNNPACK's reads past the end).
  float* buffer(size_t floats);
  // The sums for the GlobalAveragePool node pool, of a value of that many channels, with room for
  // a producer of that many parts.
  ChannelSums& sums(int pool, size_t channels, size_t parts);

 private:
  struct Step {
    std::string node, kind;
    StepFn fn;
    double macs = 0;
  };

  // Owners first: members are destroyed also when the constructor throws half-way.
  std::vector<xnn_operator_t> operators_;
  std::unique_ptr<Onednn> onednn_;
  Pool pool_;
  const Plan* plan_ = nullptr;
  const onnx::GraphProto* graph_ = nullptr;
  bool uses_onednn_ = false;  // some convolutions went to oneDNN
  std::deque<std::vector<float>> buffers_;
  std::map<int, ChannelSums> sums_;
  std::vector<Step> steps_;
};

}  // namespace board::nn
