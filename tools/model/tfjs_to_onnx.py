#!/usr/bin/python3
"""Converts a TensorFlow.js graph model (model.json plus its weight shard) into ONNX for OpenCV dnn.

Every 4-D tensor is carried as NCHW while the TF shapes (NHWC) are tracked beside it, so that
SAME padding becomes explicit (maybe asymmetric) pads and reduction and concatenation axes can be
mapped. Only the nodes that the requested outputs depend on are converted. OpenCV 4.6 refuses
Clip with min/max inputs, so Relu6 is written as 6 * HardSigmoid(x, 1/6, 0).

Usage: tfjs_to_onnx.py MODEL.json OUT.onnx [--output NAME]... [--fuse-hard-swish]

One file on purpose: the table of op converters and the layout bookkeeping they share.
"""

import argparse
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 14  # HardSwish; Resize with coordinate_transformation_mode needs 11 or later
NHWC_TO_NCHW_AXIS = {0: 0, 1: 2, 2: 3, 3: 1}


class ConversionError(Exception):
    pass


def load_weights(model, folder):
    """The weight shard(s) as a dict of float32 / int32 numpy arrays."""
    weights = {}
    for group in model["weightsManifest"]:
        data = b""
        for path in group["paths"]:
            with open(os.path.join(folder, path), "rb") as f:
                data += f.read()
        offset = 0
        for spec in group["weights"]:
            shape = [int(d) for d in spec["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = spec.get("quantization")
            if quant:
                if quant["dtype"] != "float16":
                    raise ConversionError(f"weight {spec['name']}: quantization {quant['dtype']} is not supported")
                raw = np.frombuffer(data, np.float16, count, offset).astype(np.float32)
                offset += 2 * count
            elif spec["dtype"] in ("float32", "int32"):
                raw = np.frombuffer(data, np.dtype(spec["dtype"]), count, offset).copy()
                offset += 4 * count
            else:
                raise ConversionError(f"weight {spec['name']}: dtype {spec['dtype']} is not supported")
            weights[spec["name"]] = raw.reshape(shape)
        if offset != len(data):
            raise ConversionError(f"weight shard holds {len(data)} bytes, the manifest describes {offset}")
    return weights


def attr_text(node, key):
    return base64.b64decode(node["attr"][key]["s"]).decode()


def attr_ints(node, key):
    return [int(i) for i in node["attr"][key]["list"].get("i", [])]


def same_pads(size, kernel, stride):
    """TF SAME padding along one axis: (before, after); the extra pixel goes after."""
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model, weights, fuse_hard_swish=False):
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        self.weights = weights
        self.fuse = fuse_hard_swish
        self.onnx_nodes = []
        self.initializers = []
        self.inputs = []
        self.done = {}  # tf name -> (onnx name, tf shape) for tensors, or numpy array for constants
        self.counter = 0

    # ---- helpers ----
    def fresh(self, base):
        self.counter += 1
        return f"{base}__{self.counter}"

    def const(self, name, array):
        onnx_name = self.fresh(name)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), onnx_name))
        return onnx_name

    def emit(self, op, inputs, name, **attrs):
        out = self.fresh(name)
        self.onnx_nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def node(self, ref):
        return self.nodes[ref.split(":")[0].lstrip("^")]

    def constant(self, ref):
        value = self.get(ref)
        if not isinstance(value, np.ndarray):
            raise ConversionError(f"{ref} must be a constant here")
        return value

    def get(self, ref):
        name = ref.split(":")[0]
        if name not in self.done:
            self.done[name] = self.convert(self.nodes[name])
        return self.done[name]

    def tensor(self, ref):
        value = self.get(ref)
        if isinstance(value, np.ndarray):
            raise ConversionError(f"{ref} is a constant where a tensor is expected")
        return value

    def is_const(self, ref):
        return self.node(ref)["op"] == "Const"

    # ---- ops ----
    def convert(self, node):
        op, name = node["op"], node["name"]
        handler = getattr(self, "op_" + op.lstrip("_"), None)
        if handler is None:
            raise ConversionError(f"node {name}: op {op} is not supported")
        return handler(node)

    def op_Const(self, node):
        if node["name"] not in self.weights:
            raise ConversionError(f"constant {node['name']} has no weights")
        return self.weights[node["name"]]

    def op_Placeholder(self, node):
        dims = [int(d["size"]) for d in node["attr"]["shape"]["shape"]["dim"]]
        if len(dims) != 4:
            raise ConversionError(f"input {node['name']}: only 4-D NHWC inputs are supported")
        n, h, w, c = dims
        self.inputs.append(helper.make_tensor_value_info(node["name"], TensorProto.FLOAT, [n, c, h, w]))
        return node["name"], dims

    def op_Identity(self, node):
        return self.get(node["input"][0])

    def conv(self, node, depthwise):
        x, shape = self.tensor(node["input"][0])
        kernel = self.constant(node["input"][1])
        if attr_text(node, "data_format") != "NHWC":
            raise ConversionError(f"node {node['name']}: only NHWC is supported")
        strides, dilations = attr_ints(node, "strides"), attr_ints(node, "dilations")
        if dilations != [1, 1, 1, 1] or strides[0] != 1 or strides[3] != 1:
            raise ConversionError(f"node {node['name']}: dilations or batch/channel strides are not supported")
        kh, kw = kernel.shape[0], kernel.shape[1]
        n, h, w, c = shape
        if depthwise:  # [H, W, C, M] -> [C*M, 1, H, W], one group per input channel
            out_c = kernel.shape[2] * kernel.shape[3]
            weight = kernel.transpose(2, 3, 0, 1).reshape(out_c, 1, kh, kw)
            group = c
        else:  # HWIO -> OIHW
            out_c = kernel.shape[3]
            weight = kernel.transpose(3, 2, 0, 1)
            group = 1
        padding = attr_text(node, "padding")
        if padding == "SAME":
            (top, bottom), (left, right) = same_pads(h, kh, strides[1]), same_pads(w, kw, strides[2])
        elif padding == "VALID":
            top = bottom = left = right = 0
        else:
            raise ConversionError(f"node {node['name']}: padding {padding} is not supported")
        inputs = [x, self.const(node["name"] + "/W", np.ascontiguousarray(weight, np.float32))]
        fused = [base64.b64decode(s).decode() for s in node["attr"].get("fused_ops", {}).get("list", {}).get("s", [])]
        if fused:
            if fused[0] != "BiasAdd" or len(node["input"]) < 3:
                raise ConversionError(f"node {node['name']}: fused ops {fused} are not supported")
            inputs.append(self.const(node["name"] + "/B", self.constant(node["input"][2]).astype(np.float32)))
        out = self.emit("Conv", inputs, node["name"], kernel_shape=[kh, kw], strides=strides[1:3],
                        pads=[top, left, bottom, right], group=group)
        out_shape = [n, (h + top + bottom - kh) // strides[1] + 1, (w + left + right - kw) // strides[2] + 1, out_c]
        for activation in fused[1:]:
            if activation == "Relu":
                out = self.emit("Relu", [out], node["name"] + "/relu")
            elif activation == "Relu6":
                out = self.relu6(out, node["name"])
            else:
                raise ConversionError(f"node {node['name']}: fused activation {activation} is not supported")
        return out, out_shape

    def op_Conv2D(self, node):
        return self.conv(node, depthwise=False)

    def op_FusedConv2D(self, node):
        return self.conv(node, depthwise=False)

    def op_DepthwiseConv2dNative(self, node):
        return self.conv(node, depthwise=True)

    def op_FusedDepthwiseConv2dNative(self, node):
        return self.conv(node, depthwise=True)

    def relu6(self, x, name):
        hs = self.emit("HardSigmoid", [x], name + "/hardsigmoid", alpha=1.0 / 6.0, beta=0.0)
        return self.emit("Mul", [hs, self.const(name + "/six", np.array(6.0, np.float32))], name + "/relu6")

    def op_Relu6(self, node):
        x, shape = self.tensor(node["input"][0])
        return self.relu6(x, node["name"]), shape

    def unary(self, node, op):
        x, shape = self.tensor(node["input"][0])
        return self.emit(op, [x], node["name"]), shape

    def op_Relu(self, node):
        return self.unary(node, "Relu")

    def op_Sigmoid(self, node):
        return self.unary(node, "Sigmoid")

    def broadcast_const(self, value, shape, name):
        """A constant operand laid out for an NCHW tensor of TF shape `shape`."""
        value = value.astype(np.float32)
        if value.ndim == 0 or value.size == 1:
            return self.const(name, value.reshape([]))
        if len(shape) == 4 and value.ndim >= 1:
            full = np.broadcast_to(value, np.broadcast_shapes(value.shape, (1, 1, 1, 1))) if value.ndim < 4 else value
            return self.const(name, np.ascontiguousarray(full.transpose(0, 3, 1, 2)))
        return self.const(name, value)

    def hard_swish_source(self, node):
        """x when node is Mul(Mul(s, x), Relu6(Add(x, 3))) with s a scalar constant, else None."""
        a, b = (self.node(i) for i in node["input"])
        for scaled, relu in ((a, b), (b, a)):
            if scaled["op"] != "Mul" or relu["op"] != "Relu6":
                continue
            add = self.node(relu["input"][0])
            if add["op"] != "Add":
                continue
            consts = [i for i in scaled["input"] if self.is_const(i)]
            others = [i for i in scaled["input"] if not self.is_const(i)]
            add_others = [i for i in add["input"] if not self.is_const(i)]
            add_consts = [i for i in add["input"] if self.is_const(i)]
            if (len(consts) == 1 and len(others) == 1 and add_others == others and len(add_consts) == 1
                    and self.constant(consts[0]).size == 1 and float(self.constant(add_consts[0])) == 3.0):
                return others[0]
        return None

    def binary(self, node, op):
        if op == "Mul" and self.fuse:
            source = self.hard_swish_source(node)
            if source is not None:
                x, shape = self.tensor(source)
                return self.emit("HardSwish", [x], node["name"]), shape
        refs = node["input"]
        values = [self.get(r) for r in refs]
        tensors = [v for v in values if not isinstance(v, np.ndarray)]
        if not tensors:
            raise ConversionError(f"node {node['name']}: constant folding is not supported")
        shape = max((t[1] for t in tensors), key=len)
        if len(tensors) == 2 and len(tensors[0][1]) == len(tensors[1][1]):
            shape = list(np.broadcast_shapes(tuple(tensors[0][1]), tuple(tensors[1][1])))
        names = [v[0] if not isinstance(v, np.ndarray) else self.broadcast_const(v, shape, node["name"] + "/c")
                 for v in values]
        return self.emit(op, names, node["name"]), shape

    def op_Mul(self, node):
        return self.binary(node, "Mul")

    def op_Add(self, node):
        return self.binary(node, "Add")

    def op_AddV2(self, node):
        return self.binary(node, "Add")

    def op_Mean(self, node):
        x, shape = self.tensor(node["input"][0])
        axes = [int(a) % len(shape) for a in np.atleast_1d(self.constant(node["input"][1]))]
        if len(shape) != 4 or not node["attr"].get("keep_dims", {}).get("b", False):
            raise ConversionError(f"node {node['name']}: only Mean of a 4-D tensor with keep_dims is supported")
        out_shape = [1 if i in axes else d for i, d in enumerate(shape)]
        onnx_axes = sorted(NHWC_TO_NCHW_AXIS[a] for a in axes)
        if onnx_axes == [2, 3]:
            # OpenCV turns a ReduceMean into a pooling sized for the declared input, which then
            # fails at other input sizes; GlobalAveragePool fits any size.
            out = self.emit("GlobalAveragePool", [x], node["name"])
        else:
            out = self.emit("ReduceMean", [x], node["name"], axes=onnx_axes, keepdims=1)
        return out, out_shape

    def op_ResizeBilinear(self, node):
        if node["attr"].get("align_corners", {}).get("b") or node["attr"].get("half_pixel_centers", {}).get("b"):
            raise ConversionError(f"node {node['name']}: align_corners and half_pixel_centers are not supported")
        x, shape = self.tensor(node["input"][0])
        size = [int(s) for s in self.constant(node["input"][1])]
        if size[0] % shape[1] or size[1] % shape[2]:
            raise ConversionError(f"node {node['name']}: resize {shape[1:3]} to {size} is not by a whole factor")
        # Whole factors as scales, not sizes, so the model works at any input size.
        scales = np.array([1, 1, size[0] // shape[1], size[1] // shape[2]], np.float32)
        roi = self.const(node["name"] + "/roi", np.array([], np.float32))
        out = self.emit("Resize", [x, roi, self.const(node["name"] + "/scales", scales)], node["name"],
                        mode="linear", coordinate_transformation_mode="asymmetric")
        return out, [shape[0], size[0], size[1], shape[3]]

    def op_ConcatV2(self, node):
        parts = [self.tensor(r) for r in node["input"][:-1]]
        axis = int(self.constant(node["input"][-1])) % len(parts[0][1])
        shape = list(parts[0][1])
        shape[axis] = sum(p[1][axis] for p in parts)
        onnx_axis = NHWC_TO_NCHW_AXIS[axis] if len(shape) == 4 else axis
        return self.emit("Concat", [p[0] for p in parts], node["name"], axis=onnx_axis), shape

    # ---- whole graph ----
    def build(self, outputs):
        graph_outputs = []
        for name in outputs:
            if name not in self.nodes:
                raise ConversionError(f"output {name} is not a node of the graph")
            x, shape = self.tensor(name)
            self.onnx_nodes.append(helper.make_node("Identity", [x], [name], name=name))
            n, h, w, c = shape if len(shape) == 4 else (None,) * 4
            dims = [n, c, h, w] if len(shape) == 4 else shape
            graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, dims))
        graph = helper.make_graph(self.onnx_nodes, "converted", self.inputs, graph_outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tripline tfjs_to_onnx")
        onnx.checker.check_model(model)
        return model


def convert_file(json_path, outputs, fuse_hard_swish=False):
    with open(json_path) as f:
        model = json.load(f)
    weights = load_weights(model, os.path.dirname(os.path.abspath(json_path)))
    if not outputs:
        outputs = list(model.get("signature", {}).get("outputs", {}).keys())
    return Converter(model, weights, fuse_hard_swish).build(outputs)


def main():
    parser = argparse.ArgumentParser(description="Convert a TensorFlow.js graph model to ONNX.")
    parser.add_argument("model_json", help="model.json of the graph model; its weight shards beside it")
    parser.add_argument("out", help="ONNX file to write (through a temporary name)")
    parser.add_argument("--output", action="append", default=[],
                        help="graph node to expose as an output (repeatable; default: the signature's)")
    parser.add_argument("--fuse-hard-swish", action="store_true",
                        help="write x*relu6(x+3)/6 as one HardSwish (faster, differs by about 1e-3)")
    args = parser.parse_args()
    try:
        model = convert_file(args.model_json, args.output, args.fuse_hard_swish)
    except (ConversionError, OSError, KeyError, ValueError) as e:
        print(f"tfjs_to_onnx: {args.model_json}: {e}", file=sys.stderr)
        return 1
    temp = args.out + ".tmp"
    onnx.save(model, temp)
    os.replace(temp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
