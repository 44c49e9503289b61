"""The numpy side of bench/onnx_bench: writes a MobileNetV2-shaped graph with random
weights (1 x 3 x 224 x 224, made with the onnx package) and its input into OUT, then
times RUNS evaluations of the same graph in numpy (im2col and matmul, which call the
same OpenBLAS) and writes the last output beside it. Prints the milliseconds per
inference. Usage: onnx_bench.py SOURCE_DIR OUT RUNS"""
import os
import sys
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.join(sys.argv[1], "tests", "vision", "onnx"))
import nets  # noqa: E402


def main():
    out, runs = sys.argv[2], int(sys.argv[3])
    model = nets.mobilenet(nets.MOBILENET_V2, 224, 1000)
    onnx.save(model, os.path.join(out, "model.onnx"))
    x = np.random.default_rng(5).standard_normal((1, 3, 224, 224)).astype(np.float32)
    x.tofile(os.path.join(out, "input.f32"))
    y = nets.run_numpy(model, {"input": x})  # warm-up
    start = time.perf_counter()
    for _ in range(runs):
        y = nets.run_numpy(model, {"input": x})
    ms = (time.perf_counter() - start) * 1000 / runs
    y.astype(np.float32).tofile(os.path.join(out, "expected.f32"))
    print(f"{ms:.3f}")


if __name__ == "__main__":
    main()
