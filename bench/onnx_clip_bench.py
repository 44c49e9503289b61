"""The numpy side of bench/onnx_bench's image-text case: writes a graph of the
"tinyclip" size class (a ViT-8M/16 image tower at 224 px and a 3M-parameter text tower,
random weights, made with the onnx package) and a query's inputs into OUT, then times
RUNS float32 numpy evaluations of the text tower alone and of the image tower alone
(matmul on the same OpenBLAS) and writes their last outputs beside them. Prints the
milliseconds per call of the text tower, then of the image tower.
Usage: onnx_clip_bench.py SOURCE_DIR OUT RUNS"""
import os
import sys
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.join(sys.argv[1], "tests", "vision", "onnx"))
import clip_net  # noqa: E402


def timed(runs, f):
    y = f()  # warm-up
    start = time.perf_counter()
    for _ in range(runs):
        y = f()
    return (time.perf_counter() - start) * 1000 / runs, y


def main():
    out, runs = sys.argv[2], int(sys.argv[3])
    # TinyCLIP-ViT-8M-16-Text-3M: a 256-wide image tower of 10 blocks and a 256-wide text
    # tower of 3 blocks, 4 heads each, over the 49,408-token vocabulary.
    w = clip_net.weights(11, vocab=49408, text_width=256, image_width=256, layers=3, image_layers=10, heads=4)
    onnx.save(clip_net.model(w), os.path.join(out, "model.onnx"))
    ids, mask = clip_net.tokens(12, w["vocab"], 12)
    pixels = np.random.default_rng(13).standard_normal((1, 3, 224, 224)).astype(np.float32)
    ids.tofile(os.path.join(out, "input_ids.i64"))
    mask.tofile(os.path.join(out, "attention_mask.i64"))
    pixels.tofile(os.path.join(out, "pixel_values.f32"))
    text_ms, text = timed(runs, lambda: clip_net.text_numpy(w, ids, mask, np.float32))
    image_ms, image = timed(runs, lambda: clip_net.image_numpy(w, pixels, np.float32))
    text.tofile(os.path.join(out, "text_embeds.f32"))
    image.tofile(os.path.join(out, "image_embeds.f32"))
    print(f"{text_ms:.3f}")
    print(f"{image_ms:.3f}")


if __name__ == "__main__":
    main()
