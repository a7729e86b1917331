#include "nn_network.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "nn_ops.h"

namespace board::nn {

void check(xnn_status status, const onnx::NodeProto& n, const char* what) {
  if (status != xnn_status_success)
    throw Failure(std::string(what) + " for node " + n.name() + " (" + n.op_type() +
                  ") failed, status " + std::to_string(int(status)));
}

Network::Network(int threads, bool onednn) {
  static std::once_flag once;
  static xnn_status init = xnn_status_uninitialized;
  std::call_once(once, [] { init = xnn_initialize(nullptr); });
  if (init != xnn_status_success) throw Failure("XNNPACK cannot start on this processor");
  if (onednn) {
    onednn_ = std::make_unique<Onednn>(threads);
    if (!onednn_->available()) onednn_.reset();
  }
  // With oneDNN, its OpenMP threads do the parallel work and everything else runs on the
  // calling thread: a second pool's threads, spinning while the first works, would take its
  // cores (a pass then took twenty times as long).
  if (threads > 1 && !onednn_) {
    threads_.reset(pthreadpool_create(size_t(threads)));
    if (!threads_) throw Failure("cannot start " + std::to_string(threads) + " threads");
    pool_ = threads_.get();
  }
}

Network::~Network() {
  steps_.clear();  // before the operators they run
  for (xnn_operator_t op : operators_) xnn_delete_operator(op);
}

void Network::build(const onnx::GraphProto& graph, const Plan& plan) {
  plan_ = &plan;
  for (int k = 0; k < graph.node_size(); ++k) {
    const auto& n = graph.node(k);
    if (plan.is_alias(n.output(0))) continue;  // Identity, a folded activation
    find_op(n.op_type())->build(*this, n, k);
  }
  for (const auto& o : plan.outputs())
    require_contiguous(graph.node(plan.producer(o)), {&plan.value(o)});
}

void Network::add_operator(const onnx::NodeProto& n, xnn_operator_t op, pthreadpool_t pool,
                           std::string kind) {
  operators_.push_back(op);
  const std::string& node = n.name();
  add_step(n, std::move(kind), [op, pool, node](std::string* error) {
    const xnn_status s = xnn_run_operator(op, pool);
    if (s == xnn_status_success) return true;
    *error = "XNNPACK operator " + node + " failed, status " + std::to_string(int(s));
    return false;
  });
}

void Network::add_step(const onnx::NodeProto& n, std::string kind, StepFn fn, bool onednn) {
  uses_onednn_ = uses_onednn_ || onednn;
  steps_.push_back({n.name(), kind.empty() ? n.op_type() : std::move(kind), std::move(fn)});
}

bool Network::run(std::string* error) {
  if (uses_onednn_) onednn_->before_pass();
  for (const auto& step : steps_)
    if (!step.fn(error)) return false;
  return true;
}

std::string Network::profile(int passes) {
  std::map<std::string, double> seconds, macs;
  std::map<std::string, int> counts;
  for (const auto& step : steps_) {
    ++counts[step.kind];
    macs[step.kind] += step.macs;
  }
  if (uses_onednn_) onednn_->before_pass();
  std::string error;
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& step : steps_) {
      const auto start = std::chrono::steady_clock::now();
      if (!step.fn(&error)) return "  the pass failed: " + error + "\n";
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

}  // namespace board::nn
