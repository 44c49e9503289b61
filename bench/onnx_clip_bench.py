"""The numpy side of bench/onnx_bench's image-text case: writes a graph of the
"tinyclip" size class (a ViT-8M/16 image tower at 224 px and a 3M-parameter text tower,
random weights, made with the onnx package) and a query's inputs into OUT, writes
float32 numpy evaluations of the text tower alone and of the image tower alone (matmul
on the same OpenBLAS) beside them, and prints "ready". Then it answers each line it
reads, "text N" or "image N", by timing N evaluations of that tower and printing the
wall-clock and processor milliseconds per call, so that the runner's rounds can
alternate with numpy's in one run; it ends at the end of its input.
Usage: onnx_clip_bench.py SOURCE_DIR OUT"""
import os
import sys
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.join(sys.argv[1], "tests", "vision", "onnx"))
import clip_net  # noqa: E402


def main():
    out = sys.argv[2]
    # TinyCLIP-ViT-8M-16-Text-3M: a 256-wide image tower of 10 blocks and a 256-wide text
    # tower of 3 blocks, 4 heads each, over the 49,408-token vocabulary.
    w = clip_net.weights(11, vocab=49408, text_width=256, image_width=256, layers=3, image_layers=10, heads=4)
    onnx.save(clip_net.model(w), os.path.join(out, "model.onnx"))
    ids, mask = clip_net.tokens(12, w["vocab"], 12)
    pixels = np.random.default_rng(13).standard_normal((1, 3, 224, 224)).astype(np.float32)
    ids.tofile(os.path.join(out, "input_ids.i64"))
    mask.tofile(os.path.join(out, "attention_mask.i64"))
    pixels.tofile(os.path.join(out, "pixel_values.f32"))
    towers = {"text": lambda: clip_net.text_numpy(w, ids, mask, np.float32),
              "image": lambda: clip_net.image_numpy(w, pixels, np.float32)}
    towers["text"]().tofile(os.path.join(out, "text_embeds.f32"))  # and the warm-up
    towers["image"]().tofile(os.path.join(out, "image_embeds.f32"))
    print("ready", flush=True)
    for line in sys.stdin:
        name, runs = line.split()
        f, runs = towers[name], int(runs)
        start, cpu = time.perf_counter(), time.process_time()
        for _ in range(runs):
            f()
        wall_ms = (time.perf_counter() - start) * 1000 / runs
        cpu_ms = (time.process_time() - cpu) * 1000 / runs
        print(f"{wall_ms:.3f} {cpu_ms:.3f}", flush=True)


if __name__ == "__main__":
    main()
