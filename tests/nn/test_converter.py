#!/usr/bin/python3
"""The TF.js-to-ONNX converter on a small graph built here: every op it knows, each exposed as an
output, run by OpenCV dnn (tripline-onnx-run) and compared with a NumPy reference of the TF op.
A wrong weight layout, padding side, axis mapping or activation shows as a mismatch of that op.
Usage: test_converter.py TOOLS_MODEL_DIR TRIPLINE_ONNX_RUN
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx

TOOLS, RUNNER = sys.argv[1], sys.argv[2]
sys.path.insert(0, TOOLS)
import tfjs_to_onnx  # noqa: E402


def b64(text):
    return base64.b64encode(text.encode()).decode()


# ---- NumPy references of the TF ops, NHWC ----
def tf_same_pad(x, kh, kw, stride):
    """TF's SAME: the output is ceil(size / stride); of an odd padding the extra pixel goes after."""
    pads = []
    for size, k in ((x.shape[1], kh), (x.shape[2], kw)):
        total = max((-(-size // stride) - 1) * stride + k - size, 0)
        pads.append((total // 2, total - total // 2))
    return np.pad(x, ((0, 0), pads[0], pads[1], (0, 0)))


def ref_conv(x, w, stride, padding):
    kh, kw = w.shape[:2]
    if padding == "SAME":
        x = tf_same_pad(x, kh, kw, stride)
    oh, ow = (x.shape[1] - kh) // stride + 1, (x.shape[2] - kw) // stride + 1
    out = np.zeros((1, oh, ow, w.shape[3]), np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i:i + stride * oh:stride, j:j + stride * ow:stride, :]
            out += np.einsum("nhwc,co->nhwo", patch, w[i, j])
    return out


def ref_depthwise(x, w, stride, padding):
    kh, kw, c, m = w.shape
    if padding == "SAME":
        x = tf_same_pad(x, kh, kw, stride)
    oh, ow = (x.shape[1] - kh) // stride + 1, (x.shape[2] - kw) // stride + 1
    out = np.zeros((1, oh, ow, c, m), np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i:i + stride * oh:stride, j:j + stride * ow:stride, :]
            out += patch[..., None] * w[i, j]
    return out.reshape(1, oh, ow, c * m)


def ref_resize_bilinear(x, fy, fx):
    """TF ResizeBilinear without align_corners or half-pixel centres: source = dest / factor."""
    n, h, w, c = x.shape
    ys, xs = np.arange(h * fy) / fy, np.arange(w * fx) / fx
    y0, x0 = np.floor(ys).astype(int), np.floor(xs).astype(int)
    y1, x1 = np.minimum(y0 + 1, h - 1), np.minimum(x0 + 1, w - 1)
    wy, wx = (ys - y0)[None, :, None, None], (xs - x0)[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - wx) + x[:, y0][:, :, x1] * wx
    bottom = x[:, y1][:, :, x0] * (1 - wx) + x[:, y1][:, :, x1] * wx
    return top * (1 - wy) + bottom * wy


relu6 = lambda v: np.clip(v, 0, 6)  # noqa: E731
sigmoid = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731


class GraphBuilder:
    """A TF.js graph model in memory: nodes, a weight shard, and a NumPy evaluation beside it."""

    def __init__(self, h, w, c):
        self.nodes, self.specs, self.blobs, self.ref = [], [], [], {}
        self.shape = [1, h, w, c]
        self.nodes.append({"name": "input", "op": "Placeholder", "attr": {
            "shape": {"shape": {"dim": [{"size": str(d)} for d in self.shape]}}, "dtype": {"type": "DT_FLOAT"}}})
        self.rng = np.random.default_rng(5)

    def const(self, name, value, float16=False):
        value = np.asarray(value)
        self.nodes.append({"name": name, "op": "Const", "attr": {}})
        spec = {"name": name, "shape": list(value.shape)}
        if value.dtype.kind == "i":
            spec["dtype"] = "int32"
            self.blobs.append(value.astype(np.int32).tobytes())
        elif float16:  # stored as the real model stores most weights
            spec.update(dtype="float32", quantization={"dtype": "float16", "original_dtype": "float32"})
            value = value.astype(np.float16)
            self.blobs.append(value.tobytes())
        else:
            spec["dtype"] = "float32"
            self.blobs.append(value.astype(np.float32).tobytes())
        self.specs.append(spec)
        return name, value.astype(np.float64)

    def weights(self, name, shape, scale=0.5, float16=True):
        return self.const(name, self.rng.normal(0, scale, shape), float16)

    def op(self, name, op, inputs, **attr):
        self.nodes.append({"name": name, "op": op, "input": inputs, "attr": attr})
        return name

    def conv_attrs(self, stride, padding, fused=()):
        a = {"strides": {"list": {"i": ["1", str(stride), str(stride), "1"]}},
             "dilations": {"list": {"i": ["1", "1", "1", "1"]}}, "padding": {"s": b64(padding)},
             "data_format": {"s": b64("NHWC")}}
        if fused:
            a["fused_ops"] = {"list": {"s": [b64(f) for f in fused]}}
            a["num_args"] = {"i": "1"}
        return a

    def save(self, folder):
        model = {"format": "graph-model", "modelTopology": {"node": self.nodes},
                 "weightsManifest": [{"paths": ["weights.bin"], "weights": self.specs}]}
        with open(os.path.join(folder, "model.json"), "w") as f:
            json.dump(model, f)
        with open(os.path.join(folder, "weights.bin"), "wb") as f:
            f.write(b"".join(self.blobs))
        return os.path.join(folder, "model.json")


def build_graph(h, w):
    """Every supported op once, on a [1, h, w, 3] input; returns the builder and the references
    as functions of the input, so they can be evaluated at any input size."""
    g = GraphBuilder(h, w, 3)
    refs = {}
    k1, wk1 = g.weights("k1", (3, 3, 3, 8))
    b1, wb1 = g.weights("b1", (8,), float16=False)
    g.op("conv_s2", "_FusedConv2D", ["input", k1, b1], **g.conv_attrs(2, "SAME", ("BiasAdd", "Relu")))
    refs["conv_s2"] = lambda x: np.maximum(ref_conv(x, wk1, 2, "SAME") + wb1, 0)

    k5, wk5 = g.weights("k5", (5, 5, 8, 2))
    g.op("dw5_s2", "DepthwiseConv2dNative", ["conv_s2", k5], **g.conv_attrs(2, "SAME"))
    refs["dw5_s2"] = lambda x: ref_depthwise(refs["conv_s2"](x), wk5, 2, "SAME")  # 16 channels

    kd, wkd = g.weights("kd", (3, 3, 16, 1))
    bd, wbd = g.weights("bd", (16,))
    g.op("dw_fused", "FusedDepthwiseConv2dNative", ["dw5_s2", kd, bd], **g.conv_attrs(1, "SAME", ("BiasAdd",)))
    refs["dw_fused"] = lambda x: ref_depthwise(refs["dw5_s2"](x), wkd, 1, "SAME") + wbd

    kv, wkv = g.weights("kv", (1, 1, 16, 6))
    g.op("conv_valid", "Conv2D", ["dw_fused", kv], **g.conv_attrs(1, "VALID"))
    refs["conv_valid"] = lambda x: ref_conv(refs["dw_fused"](x), wkv, 1, "VALID")

    # hard-swish as the model writes it: (x * 1/6) * relu6(x + 3)
    sixth, w6 = g.const("sixth", np.float32(1 / 6), float16=True)
    three, _ = g.const("three", np.float32(3))
    g.op("hs_mul", "Mul", [sixth, "conv_valid"])
    g.op("hs_add", "Add", ["conv_valid", three])
    g.op("hs_relu6", "Relu6", ["hs_add"])
    g.op("hswish", "Mul", ["hs_mul", "hs_relu6"])
    refs["hswish"] = lambda x: refs["conv_valid"](x) * w6 * relu6(refs["conv_valid"](x) + 3)

    axes, _ = g.const("axes", np.array([1, 2], np.int32))
    g.op("mean", "Mean", ["hswish", axes], keep_dims={"b": True})
    refs["mean"] = lambda x: refs["hswish"](x).mean(axis=(1, 2), keepdims=True)

    vec, wvec = g.weights("vec", (6,))
    g.op("add_vec", "Add", ["mean", vec])
    g.op("se_sig", "Sigmoid", ["add_vec"])
    g.op("se_scale", "Mul", ["hswish", "se_sig"])  # [1,1,1,C] broadcast over [1,H,W,C]
    refs["se_scale"] = lambda x: refs["hswish"](x) * sigmoid(refs["mean"](x) + wvec)

    size, _ = g.const("size", np.array([h // 2, w // 2], np.int32))  # the stride-4 map made 2x larger
    g.op("resize", "ResizeBilinear", ["se_scale", size], align_corners={"b": False}, half_pixel_centers={"b": False})
    refs["resize"] = lambda x: ref_resize_bilinear(refs["se_scale"](x), 2, 2)

    axis, _ = g.const("axis", np.array(3, np.int32))
    g.op("concat", "ConcatV2", ["resize", "conv_s2", axis], N={"i": "2"})
    refs["concat"] = lambda x: np.concatenate([refs["resize"](x), refs["conv_s2"](x)], axis=3)

    g.op("relu", "Relu", ["concat"])
    g.op("out", "Identity", ["relu"])
    refs["out"] = lambda x: np.maximum(refs["concat"](x), 0)
    return g, refs


class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.folder = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def run_onnx(self, model, x, outputs):
        x.astype(np.float32).tofile(os.path.join(self.folder, "in.f32"))
        args = [RUNNER, "--model", model, "--input", os.path.join(self.folder, "in.f32"),
                "--shape", ",".join(map(str, x.shape))]
        for name in outputs:
            args += ["--output", f"{name}={os.path.join(self.folder, name + '.f32')}"]
        subprocess.run(args, check=True)
        return {n: np.fromfile(os.path.join(self.folder, n + ".f32"), np.float32) for n in outputs}

    def check(self, fuse, sizes=((8, 8),)):
        g, refs = build_graph(8, 8)
        path = g.save(self.folder)
        outputs = list(refs)
        model = tfjs_to_onnx.convert_file(path, outputs, fuse_hard_swish=fuse)
        onnx_path = os.path.join(self.folder, "m.onnx")
        onnx.save(model, onnx_path)
        for h, w in sizes:
            x = np.random.default_rng(h).uniform(0, 4, (1, h, w, 3))
            got = self.run_onnx(onnx_path, x, outputs)
            for name in outputs:
                with self.subTest(op=name, size=(h, w)):
                    want = refs[name](x)
                    self.assertEqual(got[name].size, want.size, f"{name}: shape")
                    np.testing.assert_allclose(got[name], want.ravel(), rtol=1e-4, atol=1e-4 * max(1, np.abs(want).max()))

    def test_each_op_matches_numpy(self):
        self.check(fuse=False)

    def test_fused_hard_swish_matches_numpy(self):
        # The graph stores 1/6 as float16 and HardSwish uses the exact 1/6: about 1e-4 apart.
        g, refs = build_graph(8, 8)
        model = tfjs_to_onnx.convert_file(g.save(self.folder), ["hswish"], fuse_hard_swish=True)
        self.assertIn("HardSwish", [n.op_type for n in model.graph.node])
        onnx_path = os.path.join(self.folder, "fused.onnx")
        onnx.save(model, onnx_path)
        x = np.random.default_rng(1).uniform(0, 4, (1, 8, 8, 3))
        got = self.run_onnx(onnx_path, x, ["hswish"])["hswish"]
        want = refs["hswish"](x).ravel()
        np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-3 * np.abs(want).max())

    def test_model_runs_at_other_input_sizes(self):
        # The detector feeds sizes other than the one the model was converted at; a layer sized
        # for the declared input (a pooling for Mean, a fixed resize) would break here.
        self.check(fuse=False, sizes=((16, 16), (16, 24)))

    def test_unsupported_op_names_the_node(self):
        g, _ = build_graph(8, 8)
        g.op("weird", "Softplus", ["out"])
        with self.assertRaisesRegex(tfjs_to_onnx.ConversionError, "weird: op Softplus"):
            tfjs_to_onnx.convert_file(g.save(self.folder), ["weird"])

    def test_short_weight_shard_is_refused(self):
        g, _ = build_graph(8, 8)
        path = g.save(self.folder)
        with open(os.path.join(self.folder, "weights.bin"), "ab") as f:
            f.write(b"\0\0\0\0")
        with self.assertRaisesRegex(tfjs_to_onnx.ConversionError, "manifest"):
            tfjs_to_onnx.convert_file(path, ["out"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
