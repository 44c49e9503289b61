"""Classifier-shaped test graphs made with the onnx package, and a numpy evaluation of
them that shares nothing with the runner under test: im2col and matmul for the
convolutions, plain array code for the rest. Used by make_nets.py (the tests' fixtures)
and by bench/onnx_bench.py."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def weight(self, shape, scale=None):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        scale = scale if scale is not None else np.sqrt(2.0 / fan_in)
        w = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        n = self.name("w")
        self.inits.append(numpy_helper.from_array(w, n))
        return n

    def const(self, array):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(array, n))
        return n

    def node(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k, stride=1, group=1, bias=True):
        w = self.weight((cout, cin // group, k, k))
        ins = [x, w] + ([self.weight((cout,), 0.1)] if bias else [])
        return self.node("Conv", ins, kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4,
                         group=group)

    def model(self, x, y, size, classes, opset):
        graph = helper.make_graph(self.nodes, "net",
                                  [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 3, size, size])],
                                  [helper.make_tensor_value_info(y, TensorProto.FLOAT, [1, classes])], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        m.ir_version = 7 if opset >= 11 else 4
        onnx.checker.check_model(m)
        return m


# MobileNetV2's inverted residual blocks: expansion, channels, repeats, first stride.
MOBILENET_V2 = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                (6, 320, 1, 1)]
MOBILENET_TINY = [(1, 8, 1, 1), (4, 12, 2, 2), (4, 16, 1, 2)]


def mobilenet(blocks, size, classes, stem=32, last=1280, opset=7, seed=1):
    """A MobileNetV2-shaped classifier at opset 7: Conv, Clip with attributes, Add,
    GlobalAveragePool, the Shape/Gather/Unsqueeze/Concat/Reshape chain and Gemm."""
    g = Graph(seed)
    relu6 = lambda v: g.node("Clip", [v], min=0.0, max=6.0)
    x = "input"
    h = relu6(g.conv(x, 3, stem, 3, 2))
    c = stem
    for t, cout, n, s in blocks:
        for i in range(n):
            stride = s if i == 0 else 1
            inner = c * t
            y = h
            if t != 1:
                y = relu6(g.conv(y, c, inner, 1))
            y = relu6(g.conv(y, inner, inner, 3, stride, group=inner))
            y = g.conv(y, inner, cout, 1)
            if stride == 1 and c == cout:
                y = g.node("Add", [h, y])
            h, c = y, cout
    h = relu6(g.conv(h, c, last, 1))
    pooled = g.node("GlobalAveragePool", [h])
    shape = g.node("Shape", [pooled])
    batch = g.node("Gather", [shape, g.const(np.array(0, dtype=np.int64))], axis=0)
    batch = g.node("Unsqueeze", [batch], axes=[0])
    target = g.node("Concat", [batch, g.const(np.array([-1], dtype=np.int64))], axis=0)
    flat = g.node("Reshape", [pooled, target])
    logits = g.node("Gemm", [flat, g.weight((classes, last)), g.weight((classes,), 0.1)], transB=1)
    return g.model(x, logits, size, classes, opset)


def resnet(size, classes, widths=(8, 16), opset=11, seed=2):
    """A ResNet-18-shaped classifier at opset 11: BatchNormalization, Relu, MaxPool,
    Add, Flatten and Gemm."""
    g = Graph(seed)

    def bn(v, ch):
        scale = g.const((1 + 0.1 * g.rng.standard_normal(ch)).astype(np.float32))
        bias = g.const((0.1 * g.rng.standard_normal(ch)).astype(np.float32))
        mean = g.const((0.1 * g.rng.standard_normal(ch)).astype(np.float32))
        var = g.const((1 + 0.1 * g.rng.random(ch)).astype(np.float32))
        return g.node("BatchNormalization", [v, scale, bias, mean, var], epsilon=1e-5)

    x = "input"
    h = g.node("Relu", [bn(g.conv(x, 3, widths[0], 7, 2, bias=False), widths[0])])
    h = g.node("MaxPool", [h], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    c = widths[0]
    for i, w in enumerate(widths):
        for j in range(2):
            stride = 2 if i > 0 and j == 0 else 1
            y = g.node("Relu", [bn(g.conv(h, c, w, 3, stride, bias=False), w)])
            y = bn(g.conv(y, w, w, 3, bias=False), w)
            short = h if stride == 1 and c == w else bn(g.conv(h, c, w, 1, stride, bias=False), w)
            h = g.node("Relu", [g.node("Add", [y, short])])
            c = w
    flat = g.node("Flatten", [g.node("GlobalAveragePool", [h])], axis=1)
    logits = g.node("Gemm", [flat, g.weight((classes, c)), g.weight((classes,), 0.1)], transB=1)
    return g.model(x, logits, size, classes, opset)


# The numpy evaluation.

def im2col(x, kh, kw, stride, pads):
    n, c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    win = np.lib.stride_tricks.sliding_window_view(xp, (kh, kw), axis=(2, 3))[:, :, ::stride[0], ::stride[1]]
    oh, ow = win.shape[2], win.shape[3]
    # (n, c, kh, kw, oh, ow): one row per channel and tap, one column per position.
    return np.ascontiguousarray(win.transpose(0, 1, 4, 5, 2, 3)).reshape(n, c, kh * kw, oh * ow), oh, ow


def conv(x, w, b, attrs):
    group = attrs.get("group", 1)
    kh, kw = w.shape[2], w.shape[3]
    cols, oh, ow = im2col(x, kh, kw, attrs.get("strides", [1, 1]), attrs.get("pads", [0, 0, 0, 0]))
    n, c = x.shape[0], x.shape[1]
    m = w.shape[0]
    cg, mg = c // group, m // group
    cols = cols.reshape(n, group, cg * kh * kw, oh * ow)
    wg = w.reshape(group, mg, cg * kh * kw)
    y = np.matmul(wg[None], cols).reshape(n, m, oh, ow)
    if b is not None:
        y += b.reshape(1, m, 1, 1)
    return y


def maxpool(x, attrs):
    k, s, p = attrs["kernel_shape"], attrs.get("strides", [1, 1]), attrs.get("pads", [0, 0, 0, 0])
    xp = np.pad(x, ((0, 0), (0, 0), (p[0], p[2]), (p[1], p[3])), constant_values=-np.inf)
    win = np.lib.stride_tricks.sliding_window_view(xp, k, axis=(2, 3))[:, :, ::s[0], ::s[1]]
    return win.max(axis=(4, 5))


def run_numpy(model, feeds):
    """Evaluates model's graph on feeds (a dict of arrays); returns its first output."""
    vals = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    vals.update(feeds)
    for node in model.graph.node:
        a = {at.name: helper.get_attribute_value(at) for at in node.attribute}
        i = [vals[n] if n else None for n in node.input]
        op = node.op_type
        if op == "Conv":
            y = conv(i[0], i[1], i[2] if len(i) > 2 else None, a)
        elif op == "Clip":
            y = np.clip(i[0], a.get("min", -np.inf), a.get("max", np.inf))
        elif op == "Relu":
            y = np.maximum(i[0], 0)
        elif op == "Add":
            y = i[0] + i[1]
        elif op == "BatchNormalization":
            x, sc, bi, mu, var = i
            r = lambda v: v.reshape(1, -1, 1, 1)
            y = (x - r(mu)) / np.sqrt(r(var) + a.get("epsilon", 1e-5)) * r(sc) + r(bi)
        elif op == "MaxPool":
            y = maxpool(i[0], a)
        elif op == "GlobalAveragePool":
            y = i[0].mean(axis=(2, 3), keepdims=True)
        elif op == "Shape":
            y = np.array(i[0].shape, dtype=np.int64)
        elif op == "Gather":
            y = np.take(i[0], i[1], axis=a.get("axis", 0))
        elif op == "Unsqueeze":
            y = np.expand_dims(i[0], tuple(a["axes"]))
        elif op == "Concat":
            y = np.concatenate(i, axis=a["axis"])
        elif op == "Reshape":
            y = i[0].reshape(i[1])
        elif op == "Flatten":
            ax = a.get("axis", 1)
            y = i[0].reshape(int(np.prod(i[0].shape[:ax])), -1)
        elif op == "Gemm":
            bmat = i[1].T if a.get("transB", 0) else i[1]
            y = i[0] @ bmat + i[2]
        else:
            raise ValueError(f"no numpy form of {op}")
        vals[node.output[0]] = y.astype(np.float32) if y.dtype == np.float64 else y
    return vals[model.graph.output[0].name]
