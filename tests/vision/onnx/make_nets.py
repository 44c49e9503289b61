"""Writes the tiny classifier fixtures into OUT: mobilenet/ (opset 7, 1000 classes) and
places365/ (opset 11, 365 classes), each a model folder with model.onnx beside
input.f32 (1 x 3 x 32 x 32) and expected.f32, the numpy evaluation's output; and
unsupported/, a graph with an operator the runner lacks; and clip/, the image-text
graph of clip_net.py with its inputs (input_ids.i64, attention_mask.i64,
pixel_values.f32) and numpy's outputs (text_embeds.f32, image_embeds.f32); and
variants/, one folder per tiny graph of clip_net.variants() with its input, numpy's
output and both their dimensions; and clip-model/, an installable image-text model
folder (that graph with the tokenizer fixtures of tests/fixtures/vision/clip) with
numpy's outputs for one tokenized text under an all-ones mask (text_ref.f32) and for
one 224 x 224 RGBA picture (image.rgba, image_ref.f32); and installable/mobilenet/ and
installable/places365/, the two classifiers again for 1 x 3 x 224 x 224 pictures, the
input the label runs give an installed classifier.
Usage: make_nets.py OUT"""
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clip_net  # noqa: E402
import nets  # noqa: E402

SIZE = 32


def write(folder, model, seed):
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    x = np.random.default_rng(seed).standard_normal((1, 3, SIZE, SIZE)).astype(np.float32)
    y = nets.run_numpy(model, {"input": x})
    x.tofile(os.path.join(folder, "input.f32"))
    y.astype(np.float32).tofile(os.path.join(folder, "expected.f32"))


def write_clip(folder):
    os.makedirs(folder, exist_ok=True)
    w = clip_net.weights(6)
    onnx.save(clip_net.model(w), os.path.join(folder, "model.onnx"))
    ids, mask = clip_net.tokens(7, w["vocab"])
    pixels = np.random.default_rng(8).standard_normal((1, 3, 224, 224)).astype(np.float32)
    ids.tofile(os.path.join(folder, "input_ids.i64"))
    mask.tofile(os.path.join(folder, "attention_mask.i64"))
    pixels.tofile(os.path.join(folder, "pixel_values.f32"))
    clip_net.text_numpy(w, ids, mask).tofile(os.path.join(folder, "text_embeds.f32"))
    clip_net.image_numpy(w, pixels).tofile(os.path.join(folder, "image_embeds.f32"))


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "vision", "clip")
CLIP_MEAN = np.array([0.48145467, 0.4578275, 0.40821072], np.float32)
CLIP_STD = np.array([0.26862955, 0.2613026, 0.2757771], np.float32)


def write_clip_model(folder, graph):
    os.makedirs(folder, exist_ok=True)
    shutil.copy(graph, os.path.join(folder, "model.onnx"))
    for f in ("vocab.json", "merges.txt"):
        shutil.copy(os.path.join(FIXTURES, f), os.path.join(folder, f))
    w = clip_net.weights(6)
    vocab = json.load(open(os.path.join(FIXTURES, "vocab.json"), encoding="utf-8"))
    # "a photo of a cat", spelled out by hand from the merges.
    pieces = ["<|startoftext|>", "a</w>", "\u0120photo</w>", "\u0120of</w>", "\u0120a</w>", "\u0120cat</w>"]
    ids = np.full((1, clip_net.CONTEXT), vocab["<|endoftext|>"], np.int64)
    ids[0, :len(pieces)] = [vocab[p] for p in pieces]
    ones = np.ones((1, clip_net.CONTEXT), np.int64)
    clip_net.text_numpy(w, ids, ones).tofile(os.path.join(folder, "text_ref.f32"))
    rgba = np.random.default_rng(10).integers(0, 256, (224, 224, 4), dtype=np.uint8)
    rgba[..., 3] = 255
    rgba.tofile(os.path.join(folder, "image.rgba"))
    planar = rgba[..., :3].astype(np.float32).transpose(2, 0, 1) / np.float32(255)
    pixels = ((planar - CLIP_MEAN[:, None, None]) / CLIP_STD[:, None, None])[None].astype(np.float32)
    clip_net.image_numpy(w, pixels).tofile(os.path.join(folder, "image_ref.f32"))


def main():
    out = sys.argv[1]
    write(os.path.join(out, "mobilenet"), nets.mobilenet(nets.MOBILENET_TINY, SIZE, 1000, stem=8, last=32), 3)
    write(os.path.join(out, "places365"), nets.resnet(SIZE, 365), 4)
    for name, m in (("mobilenet", nets.mobilenet(nets.MOBILENET_TINY, 224, 1000, stem=8, last=32)),
                    ("places365", nets.resnet(224, 365))):
        os.makedirs(os.path.join(out, "installable", name), exist_ok=True)
        onnx.save(m, os.path.join(out, "installable", name, "model.onnx"))
    det = helper.make_graph([helper.make_node("Det", ["input"], ["y"])], "det",
                            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [2, 2])],
                            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])])
    m = helper.make_model(det, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(m)
    os.makedirs(os.path.join(out, "unsupported"), exist_ok=True)
    onnx.save(m, os.path.join(out, "unsupported", "model.onnx"))
    write_clip(os.path.join(out, "clip"))
    write_clip_model(os.path.join(out, "clip-model"), os.path.join(out, "clip", "model.onnx"))
    for name, m, x, y in clip_net.variants():
        folder = os.path.join(out, "variants", name)
        os.makedirs(folder, exist_ok=True)
        onnx.save(m, os.path.join(folder, "model.onnx"))
        x.tofile(os.path.join(folder, "input.f32"))
        y.tofile(os.path.join(folder, "expected.f32"))
        # The input's and output's dimensions, one line each.
        open(os.path.join(folder, "dims"), "w").write(" ".join(map(str, x.shape)) + "\n" +
                                                      " ".join(map(str, y.shape)) + "\n")
    open(os.path.join(out, "stamp"), "w").write("ok\n")


if __name__ == "__main__":
    main()
