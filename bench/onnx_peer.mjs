// The onnxruntime-node side of bench/onnx_bench: loads DIR/model.onnx and the inputs
// bench/onnx_bench.py or bench/onnx_clip_bench.py wrote beside it, prints "ready", then
// answers each line it reads ("classifier N", "text N" or "image N") by timing N runs
// of that case and printing the wall-clock and processor milliseconds per run, so that
// its rounds can alternate with the runner's in one run. OPENBLAS_NUM_THREADS, where
// set, is its thread count too (the runner's pool is OpenBLAS's).
// Usage: node onnx_peer.mjs NODE_MODULES DIR classifier|clip
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const [modules, dir, kind] = process.argv.slice(2);
const ort = createRequire(path.join(modules, 'x.js'))('onnxruntime-node');

function floats(name, dims) {
  const b = fs.readFileSync(path.join(dir, name));
  return new ort.Tensor('float32', new Float32Array(b.buffer, b.byteOffset, b.length / 4), dims);
}
function int64s(name, dims) {
  const b = fs.readFileSync(path.join(dir, name));
  return new ort.Tensor('int64', new BigInt64Array(b.buffer, b.byteOffset, b.length / 8), dims);
}

const threads = Number(process.env.OPENBLAS_NUM_THREADS || 0);
const session = await ort.InferenceSession.create(path.join(dir, 'model.onnx'),
  threads > 0 ? { intraOpNumThreads: threads, interOpNumThreads: 1 } : {});
const cases = {};
if (kind === 'classifier') {
  cases.classifier = [{ input: floats('input.f32', [1, 3, 224, 224]) }, [session.outputNames[0]]];
} else {
  const image = [1, 3, 224, 224];
  const zeros = new ort.Tensor('float32', new Float32Array(3 * 224 * 224), image);
  const ids = int64s('input_ids.i64', [1, 77]), mask = int64s('attention_mask.i64', [1, 77]);
  const noIds = new ort.Tensor('int64', new BigInt64Array(77), [1, 77]);
  const ones = new ort.Tensor('int64', new BigInt64Array(77).fill(1n), [1, 77]);
  cases.text = [{ input_ids: ids, pixel_values: zeros, attention_mask: mask }, ['text_embeds']];
  cases.image = [{ input_ids: noIds, pixel_values: floats('pixel_values.f32', image), attention_mask: ones },
    ['image_embeds']];
}
for (const [feeds, outputs] of Object.values(cases)) await session.run(feeds, outputs);  // warm-up
console.log('ready');
for await (const line of readline.createInterface({ input: process.stdin })) {
  const [name, n] = line.trim().split(/\s+/);
  const [feeds, outputs] = cases[name];
  const runs = Number(n);
  const cpu = process.cpuUsage(), start = process.hrtime.bigint();
  for (let i = 0; i < runs; ++i) await session.run(feeds, outputs);
  const wall = Number(process.hrtime.bigint() - start) / 1e6 / runs;
  const used = process.cpuUsage(cpu);
  console.log(`${wall.toFixed(3)} ${((used.user + used.system) / 1e3 / runs).toFixed(3)}`);
}
