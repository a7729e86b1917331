// The operations the XNNPACK backend runs, one table entry each (nn_ops.cpp): the shape of the
// output and how the node becomes steps of the network. An operation without an entry refuses the
// model with the node's name.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>

#include "nn_plan.h"

namespace board::nn {

class Network;

struct Op {
  const char* type;  // the ONNX operation
  // The output's shape from the inputs' ones; throws Failure for what is not supported.
  Value (*shape)(const Plan& plan, const onnx::NodeProto& n);
  // Adds the node's steps; node is its index in the graph.
  void (*build)(Network& net, const onnx::NodeProto& n, int node);
  // Writes its output through a pixel stride, so a concatenation part it makes can be written
  // in place, into the concatenation's buffer.
  bool strided_output;
};

// The entry of that ONNX operation, or nullptr.
const Op* find_op(const std::string& type);

// The Conv entry's two (nn_conv.cpp).
Value conv_shape(const Plan& plan, const onnx::NodeProto& n);
void conv_build(Network& net, const onnx::NodeProto& n, int node);

}  // namespace board::nn
