"""An image-text (CLIP-shaped) test graph made with the onnx package, and a numpy
implementation of the same computation written straight from the weights, sharing
nothing with the graph but them.

Inputs "input_ids" int64 [1, 77], "pixel_values" float32 [1, 3, 224, 224] and
"attention_mask" int64 [1, 77]; outputs "text_embeds" and "image_embeds", both [1, 512]
and of unit length. The text tower embeds tokens by Gather, adds positions, masks a
causal attention with Trilu and Where (and padding from the mask), uses
LayerNormalization and an Erf GELU, and pools at the end-of-text token (the highest id)
through ArgMax and Gather. The image tower cuts 16 x 16 patches by Conv, puts a class
token before them with Concat, normalises in the ReduceMean/Sub/Pow/Sqrt/Div form of
older exports and uses a Sigmoid GELU; it takes the class token by Slice and Squeeze."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CONTEXT = 77
EMBED = 512


def weights(seed, vocab=512, text_width=64, image_width=64, layers=1, patch=16, size=224, heads=2, image_layers=None):
    rng = np.random.default_rng(seed)
    f = lambda *s, scale=None: (rng.standard_normal(s) * (scale or 1 / np.sqrt(s[0]))).astype(np.float32)

    def block(w):
        return {"ln1_g": (1 + 0.1 * rng.standard_normal(w)).astype(np.float32), "ln1_b": f(w, scale=0.1),
                "wq": f(w, w), "bq": f(w, scale=0.1), "wk": f(w, w), "bk": f(w, scale=0.1),
                "wv": f(w, w), "bv": f(w, scale=0.1), "wo": f(w, w), "bo": f(w, scale=0.1),
                "ln2_g": (1 + 0.1 * rng.standard_normal(w)).astype(np.float32), "ln2_b": f(w, scale=0.1),
                "w1": f(w, 4 * w), "b1": f(4 * w, scale=0.1), "w2": f(4 * w, w), "b2": f(w, scale=0.1)}

    grid = size // patch
    return {
        "vocab": vocab, "heads": heads, "patch": patch, "size": size,
        "tok": f(vocab, text_width, scale=0.5), "tpos": f(CONTEXT, text_width, scale=0.1),
        "tblocks": [block(text_width) for _ in range(layers)],
        "tln_g": np.ones(text_width, np.float32), "tln_b": np.zeros(text_width, np.float32),
        "tproj": f(text_width, EMBED),
        "conv": f(image_width, 3, patch, patch, scale=1 / np.sqrt(3 * patch * patch)),
        "cls": f(image_width, scale=0.5), "vpos": f(grid * grid + 1, image_width, scale=0.1),
        "vpre_g": np.ones(image_width, np.float32), "vpre_b": np.zeros(image_width, np.float32),
        "vblocks": [block(image_width) for _ in range(image_layers or layers)],
        "vln_g": np.ones(image_width, np.float32), "vln_b": np.zeros(image_width, np.float32),
        "vproj": f(image_width, EMBED),
    }


class Builder:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def const(self, array):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def node(self, op, inputs, outputs=None, **attrs):
        outs = outputs or [self.name(op.lower())]
        self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
        return outs[0]

    def ints(self, *v):
        return self.const(np.array(v, dtype=np.int64))

    def linear(self, x, w, b=None):
        y = self.node("MatMul", [x, self.const(w)])
        return self.node("Add", [y, self.const(b)]) if b is not None else y

    def old_layer_norm(self, x, g, b):
        mean = self.node("ReduceMean", [x], axes=[-1], keepdims=1)
        d = self.node("Sub", [x, mean])
        var = self.node("ReduceMean", [self.node("Pow", [d, self.const(np.float32(2))])], axes=[-1], keepdims=1)
        std = self.node("Sqrt", [self.node("Add", [var, self.const(np.float32(1e-5))])])
        return self.node("Add", [self.node("Mul", [self.node("Div", [d, std]), self.const(g)]), self.const(b)])

    def layer_norm(self, x, g, b):
        return self.node("LayerNormalization", [x, self.const(g), self.const(b)], axis=-1, epsilon=1e-5)

    def attention(self, x, p, heads, tokens, width, mask=None):
        d = width // heads
        split = self.ints(1, tokens, heads, d)
        q = self.node("Transpose", [self.node("Reshape", [self.linear(x, p["wq"], p["bq"]), split])], perm=[0, 2, 1, 3])
        k = self.node("Transpose", [self.node("Reshape", [self.linear(x, p["wk"], p["bk"]), split])], perm=[0, 2, 3, 1])
        v = self.node("Transpose", [self.node("Reshape", [self.linear(x, p["wv"], p["bv"]), split])], perm=[0, 2, 1, 3])
        s = self.node("Mul", [self.node("MatMul", [q, k]), self.const(np.float32(1 / np.sqrt(d)))])
        if mask is not None:
            s = self.node("Where", [mask, self.const(np.float32(-1e9)), s])
        a = self.node("MatMul", [self.node("Softmax", [s], axis=-1), v])
        a = self.node("Reshape", [self.node("Transpose", [a], perm=[0, 2, 1, 3]), self.ints(1, tokens, width)])
        return self.linear(a, p["wo"], p["bo"])

    def block(self, x, p, heads, tokens, width, mask, erf_gelu):
        x = self.node("Add", [x, self.attention(self.layer_norm(x, p["ln1_g"], p["ln1_b"]), p, heads, tokens, width, mask)])
        h = self.linear(self.layer_norm(x, p["ln2_g"], p["ln2_b"]), p["w1"], p["b1"])
        if erf_gelu:
            e = self.node("Erf", [self.node("Div", [h, self.const(np.float32(np.sqrt(2)))])])
            h = self.node("Mul", [self.node("Mul", [h, self.const(np.float32(0.5))]),
                                  self.node("Add", [e, self.const(np.float32(1))])])
        else:
            h = self.node("Mul", [h, self.node("Sigmoid", [self.node("Mul", [h, self.const(np.float32(1.702))])])])
        return self.node("Add", [x, self.linear(h, p["w2"], p["b2"])])

    def unit(self, x, out):
        norm = self.node("ReduceL2", [x], axes=[-1], keepdims=1)
        return self.node("Div", [x, norm], outputs=[out])


def model(w, opset=17):
    b = Builder()
    width = w["tok"].shape[1]
    # Text: embeddings, the causal and padding masks, the blocks, pooling at end of text.
    x = b.node("Gather", [b.const(w["tok"]), "input_ids"], axis=0)
    x = b.node("Add", [x, b.const(w["tpos"])])
    ones = b.node("ConstantOfShape", [b.ints(CONTEXT, CONTEXT)],
                  value=numpy_helper.from_array(np.array([1], dtype=np.float32)))
    causal = b.node("Cast", [b.node("Trilu", [ones, b.const(np.array(1, dtype=np.int64))], upper=1)], to=TensorProto.BOOL)
    pad = b.node("Equal", ["attention_mask", b.const(np.array(0, dtype=np.int64))])
    pad = b.node("Unsqueeze", [pad, b.ints(1, 2)])
    mask = b.node("Where", [pad, b.const(np.array(True)), causal])
    for p in w["tblocks"]:
        x = b.block(x, p, w["heads"], CONTEXT, width, mask, True)
    x = b.layer_norm(x, w["tln_g"], w["tln_b"])
    eot = b.node("ArgMax", ["input_ids"], axis=-1, keepdims=0)
    pooled = b.node("Gather", [b.node("Reshape", [x, b.ints(CONTEXT, width)]), eot], axis=0)
    b.unit(b.linear(pooled, w["tproj"]), "text_embeds")

    # Image: patches, class token, positions, the blocks, the class token's projection.
    vw = w["conv"].shape[0]
    grid = w["size"] // w["patch"]
    h = b.node("Conv", ["pixel_values", b.const(w["conv"])], kernel_shape=[w["patch"]] * 2, strides=[w["patch"]] * 2)
    h = b.node("Transpose", [b.node("Reshape", [h, b.ints(1, vw, grid * grid)])], perm=[0, 2, 1])
    h = b.node("Concat", [b.const(w["cls"].reshape(1, 1, vw)), h], axis=1)
    h = b.node("Add", [h, b.const(w["vpos"])])
    h = b.old_layer_norm(h, w["vpre_g"], w["vpre_b"])
    for p in w["vblocks"]:
        h = b.block(h, p, w["heads"], grid * grid + 1, vw, None, False)
    h = b.layer_norm(h, w["vln_g"], w["vln_b"])
    cls = b.node("Squeeze", [b.node("Slice", [h, b.ints(0), b.ints(1), b.ints(1)]), b.ints(1)])
    b.unit(b.linear(cls, w["vproj"]), "image_embeds")

    graph = helper.make_graph(
        b.nodes, "clip",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, CONTEXT]),
         helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, w["size"], w["size"]]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, CONTEXT])],
        [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, EMBED]),
         helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, EMBED])], b.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def tokens(seed, vocab, length=8):
    """A query of length tokens, the last the end-of-text token (the highest id), padded
    with zeros, and its attention mask."""
    rng = np.random.default_rng(seed)
    ids = np.zeros((1, CONTEXT), np.int64)
    ids[0, :length - 1] = rng.integers(1, vocab - 1, length - 1)
    ids[0, length - 1] = vocab - 1
    mask = np.zeros((1, CONTEXT), np.int64)
    mask[0, :length] = 1
    return ids, mask


# The numpy implementation.

def _ln(x, g, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + eps) * g + b


def _erf(x):
    if x.dtype == np.float32:
        # Abramowitz and Stegun 7.1.26 (error below 1.5e-7): numpy has no erf of its own,
        # and a timed float32 run must not call Python once per element.
        t = 1 / (1 + 0.3275911 * np.abs(x))
        y = 1 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) * \
            np.exp(-x * x)
        return np.sign(x) * y
    from math import erf
    return np.vectorize(erf)(x)


def _block(x, p, heads, mask, erf_gelu):
    n, width = x.shape
    d = width // heads
    h = _ln(x, p["ln1_g"], p["ln1_b"])
    q, k, v = (h @ p[f"w{c}"] + p[f"b{c}"] for c in "qkv")
    split = lambda t: t.reshape(n, heads, d).transpose(1, 0, 2)
    s = split(q) @ split(k).transpose(0, 2, 1) / np.sqrt(d)
    if mask is not None:
        s = np.where(mask, x.dtype.type(-1e9), s)
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    a = (s @ split(v)).transpose(1, 0, 2).reshape(n, width)
    x = x + a @ p["wo"] + p["bo"]
    h = _ln(x, p["ln2_g"], p["ln2_b"]) @ p["w1"] + p["b1"]
    h = h * 0.5 * (1 + _erf(h / np.sqrt(2))) if erf_gelu else h / (1 + np.exp(-1.702 * h))
    return x + h @ p["w2"] + p["b2"]


def _unit(v):
    return v / np.sqrt((v * v).sum(-1, keepdims=True))


def text_numpy(w, ids, mask, dtype=np.float64):
    """The text tower in dtype: float64 for the tests' references, float32 to time."""
    x = w["tok"][ids[0]].astype(dtype) + w["tpos"]
    masked = np.triu(np.ones((CONTEXT, CONTEXT), bool), 1) | (mask[0] == 0)[None, :]
    for p in w["tblocks"]:
        x = _block(x, p, w["heads"], masked, True)
    x = _ln(x, w["tln_g"], w["tln_b"])
    return _unit(x[np.argmax(ids[0])] @ w["tproj"])[None].astype(np.float32)


def image_numpy(w, pixels, dtype=np.float64):
    ps, vw = w["patch"], w["conv"].shape[0]
    grid = w["size"] // ps
    patches = pixels[0].reshape(3, grid, ps, grid, ps).transpose(1, 3, 0, 2, 4).reshape(grid * grid, -1)
    h = patches.astype(dtype) @ w["conv"].reshape(vw, -1).T
    h = np.concatenate([w["cls"][None], h]) + w["vpos"]
    h = _ln(h, w["vpre_g"], w["vpre_b"])
    for p in w["vblocks"]:
        h = _block(h, p, w["heads"], None, False)
    h = _ln(h, w["vln_g"], w["vln_b"])
    return _unit(h[0] @ w["vproj"])[None].astype(np.float32)


def variants():
    """Tiny graphs of one operator each, at the opsets where its form changed and at its
    edges: (name, model, input, numpy's output). The input is float32 "x"."""
    rng = np.random.default_rng(9)
    x = rng.standard_normal((2, 3, 4)).astype(np.float32)
    out = []

    def add(name, opset, nodes, inits, want, inp=x):
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(inp.shape))],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(want.shape))],
                                  [numpy_helper.from_array(v, k) for k, v in inits.items()])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        m.ir_version = 7
        onnx.checker.check_model(m)
        out.append((name, m, inp, want.astype(np.float32)))

    i64 = lambda *v: np.array(v, dtype=np.int64)
    # Softmax before 13 flattens to 2-D at the axis; from 13 it runs along the one axis.
    flat = x.reshape(2, 12)
    e = np.exp(flat - flat.max(1, keepdims=True))
    add("softmax_11", 11, [helper.make_node("Softmax", ["x"], ["y"], axis=1)], {},
        (e / e.sum(1, keepdims=True)).reshape(x.shape))
    e = np.exp(x - x.max(1, keepdims=True))
    add("softmax_13", 13, [helper.make_node("Softmax", ["x"], ["y"], axis=1)], {}, e / e.sum(1, keepdims=True))
    add("reducesum_11", 11, [helper.make_node("ReduceSum", ["x"], ["y"], axes=[0, -1], keepdims=0)], {},
        x.sum((0, 2)))
    add("reducesum_13", 13, [helper.make_node("ReduceSum", ["x", "axes"], ["y"], keepdims=1)], {"axes": i64(1)},
        x.sum(1, keepdims=True))
    add("reducesum_13_noop", 13, [helper.make_node("ReduceSum", ["x", "axes"], ["y"], noop_with_empty_axes=1)],
        {"axes": np.zeros(0, np.int64)}, x)
    add("unsqueeze_squeeze_11", 11, [helper.make_node("Unsqueeze", ["x"], ["u"], axes=[0, 3]),
                                     helper.make_node("Squeeze", ["u"], ["y"], axes=[0])], {},
        np.expand_dims(x, 2))
    add("unsqueeze_squeeze_13", 13, [helper.make_node("Unsqueeze", ["x", "ua"], ["u"]),
                                     helper.make_node("Squeeze", ["u", "sa"], ["y"])],
        {"ua": i64(-1, 1), "sa": i64(1)}, np.expand_dims(x, 3))
    add("slice_steps", 13, [helper.make_node("Slice", ["x", "s", "e", "a", "t"], ["y"])],
        {"s": i64(-1, 0), "e": i64(-(2 ** 63), 2 ** 63 - 1), "a": i64(1, 2), "t": i64(-1, 2)}, x[:, ::-1, ::2])
    add("slice_negative", 10, [helper.make_node("Slice", ["x", "s", "e", "a", "t"], ["y"])],
        {"s": i64(-2), "e": i64(-5), "a": i64(-1), "t": i64(-1)}, x[:, :, -2:-5:-1])
    sq = rng.standard_normal((3, 4)).astype(np.float32)
    for k, upper in ((5, 1), (-5, 1), (5, 0), (-5, 0), (1, 1), (-1, 0)):
        name = f"trilu_{'upper' if upper else 'lower'}_{k}".replace("-", "m")
        want = np.triu(sq, k) if upper else np.tril(sq, k)
        add(name, 14, [helper.make_node("Trilu", ["x", "k"], ["y"], upper=upper)], {"k": np.array(k, np.int64)},
            want, sq)
    return out
