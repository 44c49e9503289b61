// The reference library's side of the CRDT benchmark: replays the same script and
// prints the milliseconds of each phase and the saved form's size as one JSON line.
// Usage: node bench/crdt_peer.mjs SCRIPT.json  (run from the repository root)
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";

const require = createRequire(new URL("../tests/crdt/oracle/", import.meta.url));
const A = require("@automerge/automerge");
const script = JSON.parse(readFileSync(process.argv[2], "utf8"));

let anc = A.init({ actor: script.ancestor_actor });
anc = A.change(anc, (d) => {
  d.body = "";
  A.splice(d, ["body"], 0, 0, script.note);
  d.title = new A.ImmutableString("t");
});
let left = A.clone(anc, { actor: script.actors[0] });
let right = A.clone(anc, { actor: script.actors[1] });
const ms = {};
let t = performance.now();
for (const [index, del, insert] of script.left) left = A.change(left, (d) => A.splice(d, ["body"], index, del, insert));
for (const [index, del, insert] of script.right) right = A.change(right, (d) => A.splice(d, ["body"], index, del, insert));
ms.apply = performance.now() - t;
t = performance.now();
left = A.merge(left, right);
ms.merge = performance.now() - t;
t = performance.now();
const saved = A.save(left);
ms.save = performance.now() - t;
ms.saved_bytes = saved.length;
t = performance.now();
const loaded = A.load(saved);
ms.load = performance.now() - t;
t = performance.now();
let a = loaded, b = A.init();
let sa = A.initSyncState(), sb = A.initSyncState();
for (let round = 0; round < 1000; round++) {
  let ma, mb;
  [sa, ma] = A.generateSyncMessage(a, sa);
  [sb, mb] = A.generateSyncMessage(b, sb);
  if (!ma && !mb) break;
  if (ma) [b, sb] = A.receiveSyncMessage(b, sb, ma);
  if (mb) [a, sa] = A.receiveSyncMessage(a, sa, mb);
}
ms.sync = performance.now() - t;
ms.body = A.toJS(b).body === A.toJS(left).body;
process.stdout.write(JSON.stringify(ms) + "\n");
