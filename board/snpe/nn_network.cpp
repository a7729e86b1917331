/*
 * Turns a planned graph into a flat list of steps and runs them in order, stopping at the first
 * that fails. build hands each node the plan did not absorb to its operator's builder, which calls
 * back for steps, buffers and channel sums. The steps keep raw pointers to these, so the
 * containers behind them must not move their elements. build comes before run or profile, and the
 * network keeps only a pointer to the plan.
 */
#include "nn_network.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "nn_ops.h"

namespace board::nn {

void check(xnn_status status, const onnx::NodeProto& n, const char* what) {
  if (status != xnn_status_success)
    throw Failure(std::string(what) + " for node " + n.name() + " (" + n.op_type() +
                  ") failed, status " + std::to_string(int(status)));
}

namespace {

// Gives nullptr both when oneDNN is not wanted and when it has no kernels here, so the rest of the
// code tests only the pointer.
std::unique_ptr<Onednn> start_onednn(bool wanted) {
  if (!wanted) return nullptr;
  auto onednn = std::make_unique<Onednn>();
  return onednn->available() ? std::move(onednn) : nullptr;
}

void start_xnnpack() {
  // The status is static like the flag: later networks skip the call but still see a failed start,
  // and throw as the first one did.
  static std::once_flag once;
  static xnn_status init = xnn_status_uninitialized;
  std::call_once(once, [] { init = xnn_initialize(nullptr); });
  if (init != xnn_status_success) throw Failure("XNNPACK cannot start on this processor");
}

}  // namespace

// oneDNN's primitives are made and run with one OpenMP thread on every thread of the pool.
Network::Network(int threads, bool onednn)
    : onednn_((start_xnnpack(), start_onednn(onednn))),
      pool_(threads, onednn_ ? Onednn::on_pool_thread : std::function<void()>()) {}

Network::~Network() {
  steps_.clear();  // before the operators they run
  // The vector holds bare handles and would not free what they refer to.
  for (xnn_operator_t op : operators_) xnn_delete_operator(op);
}

void Network::build(const onnx::GraphProto& graph, const Plan& plan) {
  plan_ = &plan;
  graph_ = &graph;
  for (int k = 0; k < graph.node_size(); ++k) {
    const auto& n = graph.node(k);
    if (plan.absorbed(k)) continue;  // folded into another node, or an Identity
    find_op(n.op_type())->build(*this, n, k);
  }
  for (const auto& o : plan.outputs())
    require_contiguous(graph.node(plan.producer(o)), {&plan.value(o)});
}

void Network::add_step(const onnx::NodeProto& n, std::string kind, StepFn fn, bool onednn) {
  // Once set, the flag stays set: one oneDNN step is enough for run and profile to prepare the
  // calling thread.
  uses_onednn_ = uses_onednn_ || onednn;
  steps_.push_back({n.name(), kind.empty() ? n.op_type() : std::move(kind), std::move(fn)});
}

size_t Network::parts_for(double work, size_t rows) const {
  // With 4 threads, large work over 10 rows gives 4 parts and over 2 rows gives 2, so no part is
  // empty; the outer max keeps at least one part for 0 rows.
  return work < kSmallWork ? 1 : std::max<size_t>(1, std::min(rows, pool_.threads()));
}

void Network::add_rows_step(const onnx::NodeProto& n, std::string kind, size_t rows, size_t parts,
                            std::function<void(size_t part, size_t begin, size_t end)> fn) {
  Pool* pool = &pool_;
  add_step(n, std::move(kind), [pool, rows, parts, fn](std::string*) {
    // Neighbouring parts share a bound, so no row is missed or done twice: 10 rows in 4 parts are
    // cut at 0, 2, 5, 7 and 10.
    auto part = [&](size_t i) { fn(i, rows * i / parts, rows * (i + 1) / parts); };
    pool->run(parts, part);
    return true;
  });
}

ChannelSums& Network::sums(int pool, size_t channels, size_t parts) {
  // Steps keep the address of this entry, which a map leaves in place as it grows. They must ask
  // row() for the floats when they run, as a later resize may move them.
  ChannelSums& s = sums_[pool];
  s.channels = channels;
  // Several producers may ask for the same sums; the largest number of parts wins, so 4 and then 1
  // leaves 4 rows.
  s.parts = std::max(s.parts, parts);
  s.data.resize(s.parts * channels, 0.0f);
  return s;
}

float* Network::buffer(size_t floats) {
  // A deque leaves its elements where they are when it grows at the end, so pointers handed out
  // earlier stay valid.
  buffers_.emplace_back(floats + XNN_EXTRA_BYTES / sizeof(float) + 16, 0.0f);
  return buffers_.back().data();
}

bool Network::run(std::string* error) {
  if (uses_onednn_) Onednn::on_pool_thread();  // this thread may not be the one that built it
  bool ok = true;
  for (const auto& step : steps_)
    if (!(ok = step.fn(error))) break;
  // Reached after a failed step too, since the loop breaks instead of returning.
  pool_.sleep();
  return ok;
}

std::string Network::profile(int passes) {
  std::map<std::string, double> seconds, macs;
  std::map<std::string, int> counts;
  for (const auto& step : steps_) {
    ++counts[step.kind];
    // Multiply-adds are counted once, for one pass, while the seconds below add up over all
    // passes.
    macs[step.kind] += step.macs;
  }
  if (uses_onednn_) Onednn::on_pool_thread();
  std::string error;
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& step : steps_) {
      const auto start = std::chrono::steady_clock::now();
      if (!step.fn(&error)) {
        pool_.sleep();
        return "  the pass failed: " + error + "\n";
      }
      seconds[step.kind] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  pool_.sleep();
  std::vector<std::pair<double, std::string>> order;
  double total = 0, total_macs = 0;
  for (const auto& [kind, s] : seconds) {
    order.push_back({s, kind});
    total += s;
    total_macs += macs[kind];
  }
  // Sorting through reverse iterators puts the slowest kind first.
  std::sort(order.rbegin(), order.rend());
  std::string text;
  char line[160];
  for (const auto& [s, kind] : order) {
    std::snprintf(line, sizeof line, "  %-36s %3d layers %7.3f ms %5.1f %%", kind.c_str(),
                  counts[kind], 1e3 * s / passes, 100 * s / total);
    text += line;
    if (macs[kind] > 0) {
      // A multiply-add counts as two operations: 100 M of them over 10 passes in 0.5 s make 4
      // GFLOP/s.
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
