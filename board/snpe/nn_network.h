// The XNNPACK backend's network as built for one input size: its steps, in the graph's order,
// each bound to its buffers once at start-up, so that a pass only runs them. Every step reports
// its failure; a failed pass says which step failed and why, in one line.
// With oneDNN (where it has kernels made for the processor) the convolutions run as oneDNN
// primitives on the same buffers and the XNNPACK operators on the calling thread.
#pragma once

#include <pthreadpool.h>
#include <xnnpack.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nn_onednn.h"
#include "nn_plan.h"

namespace board::nn {

// Throws Failure naming the node when an XNNPACK call did not succeed.
void check(xnn_status status, const onnx::NodeProto& n, const char* what);

class Network {
 public:
  // threads: 1 or more; onednn: convolutions may go to oneDNN. Throws Failure when XNNPACK
  // cannot start.
  Network(int threads, bool onednn);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Whether oneDNN has kernels for this processor: decides the plan's folding of HardSwish.
  bool onednn_available() const { return onednn_ != nullptr; }
  // Every node through its entry in the operator table; throws Failure naming the node.
  void build(const onnx::GraphProto& graph, const Plan& plan);
  // One pass; false, with *error saying which step failed, when one did.
  bool run(std::string* error);
  // Milliseconds per pass by kind of layer over that many passes, one kind a line.
  std::string profile(int passes);
  bool uses_onednn() const { return uses_onednn_; }

  // For the operator table.
  const Plan& plan() const { return *plan_; }
  // oneDNN's convolutions, or nullptr where they are not used.
  Onednn* onednn() { return onednn_.get(); }
  // The pool for an operation of this many multiply-adds or elements: none for the small ones
  // (the squeeze-and-excite vectors, the last stages), where waking the other threads costs
  // more than they save.
  pthreadpool_t pool_for(double work) const { return work < kSmallWork ? nullptr : pool_; }
  static constexpr double kSmallWork = 20000;
  // The network owns op from here on, also when binding it fails afterwards.
  void add_operator(const onnx::NodeProto& n, xnn_operator_t op, pthreadpool_t pool,
                    std::string kind = {});
  // A step of our own; it returns false, with the reason, when it failed.
  using StepFn = std::function<bool(std::string* error)>;
  void add_step(const onnx::NodeProto& n, std::string kind, StepFn fn, bool onednn = false);
  // Multiply-adds of the last step added, for the profile.
  void count_macs(double macs) { steps_.back().macs = macs; }

 private:
  struct Step {
    std::string node, kind;
    StepFn fn;
    double macs = 0;
  };

  // Owners first: members are destroyed also when the constructor throws half-way.
  std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> threads_{nullptr,
                                                                        pthreadpool_destroy};
  std::vector<xnn_operator_t> operators_;
  std::unique_ptr<Onednn> onednn_;
  pthreadpool_t pool_ = nullptr;
  const Plan* plan_ = nullptr;
  bool uses_onednn_ = false;  // some convolutions went to oneDNN
  std::vector<Step> steps_;
};

}  // namespace board::nn
