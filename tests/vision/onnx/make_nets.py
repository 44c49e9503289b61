"""Writes the tiny classifier fixtures into OUT: mobilenet/ (opset 7, 1000 classes) and
places365/ (opset 11, 365 classes), each a model folder with model.onnx beside
input.f32 (1 x 3 x 32 x 32) and expected.f32, the numpy evaluation's output; and
unsupported/, a graph with an operator the runner lacks.
Usage: make_nets.py OUT"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402

SIZE = 32


def write(folder, model, seed):
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    x = np.random.default_rng(seed).standard_normal((1, 3, SIZE, SIZE)).astype(np.float32)
    y = nets.run_numpy(model, {"input": x})
    x.tofile(os.path.join(folder, "input.f32"))
    y.astype(np.float32).tofile(os.path.join(folder, "expected.f32"))


def main():
    out = sys.argv[1]
    write(os.path.join(out, "mobilenet"), nets.mobilenet(nets.MOBILENET_TINY, SIZE, 1000, stem=8, last=32), 3)
    write(os.path.join(out, "places365"), nets.resnet(SIZE, 365), 4)
    det = helper.make_graph([helper.make_node("Det", ["input"], ["y"])], "det",
                            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [2, 2])],
                            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])])
    m = helper.make_model(det, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(m)
    os.makedirs(os.path.join(out, "unsupported"), exist_ok=True)
    onnx.save(m, os.path.join(out, "unsupported", "model.onnx"))
    open(os.path.join(out, "stamp"), "w").write("ok\n")


if __name__ == "__main__":
    main()
