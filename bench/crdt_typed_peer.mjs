// The reference library's side of the typed-note benchmark: a note typed one character
// per change at places drawn by the same generator as the engine's side, then saved and
// loaded; prints the milliseconds and the saved size as one
// JSON line.
// Usage: node bench/crdt_typed_peer.mjs CHARACTERS  (run from the repository root)
import { createRequire } from "node:module";
import { performance } from "node:perf_hooks";

const require = createRequire(new URL("../tests/crdt/oracle/", import.meta.url));
const A = require("@automerge/automerge");
const n = Number(process.argv[2]);

let d = A.init({ actor: "00".repeat(16) });
d = A.change(d, (x) => {
  x.body = "";
});
const letters = "abcdefghijklmnopqrstuvwxyz ";
let seed = 1;
const next = () => (seed = (seed * 48271) % 2147483647);
for (let i = 0; i < n; i++) {
  const at = next() % (i + 1);
  const ch = letters[next() % 27];
  d = A.change(d, (x) => A.splice(x, ["body"], at, 0, ch));
}
// The median of as many rounds as the engine's side takes.
const saves = [], loads = [];
let saved, loaded;
for (let round = 0; round < 9; round++) {
  let t = performance.now();
  saved = A.save(d);
  saves.push(performance.now() - t);
  t = performance.now();
  loaded = A.load(saved);
  loads.push(performance.now() - t);
}
const median = (v) => v.sort((a, b) => a - b)[4];
const save = median(saves), load = median(loads);
const same = A.toJS(loaded).body === A.toJS(d).body;
process.stdout.write(JSON.stringify({ save, load, saved_bytes: saved.length, same }) + "\n");
