// Replays edit scripts on the reference library, one JSON script per input line, and
// prints one line per script: the final export of the first replica and its heads count.
// Script: {"ancestor": {"json": {...}, "text": ["body"]}, "actors": [hex...],
//          "steps": [{"a": i, "splice": [index, del, insert]} | {"a": i, "title": s} |
//                    {"a": i, "merge": j}],
//          "final": [[j, ...], ...]}   (the merge order of each replica at the end)
// The ancestor is imported under the actor our engine derives for a first import:
// the first 16 bytes of the SHA-256 of the imported bytes. Its keys go in byte order,
// a text key as text, the others as immutable strings or plain values.
import * as A from "@automerge/automerge";
import { createHash } from "node:crypto";
import { createInterface } from "node:readline";

function ancestorOf(spec) {
  const bytes = spec.bytes;
  const actor = createHash("sha256").update(bytes, "utf8").digest("hex").slice(0, 32);
  const obj = JSON.parse(bytes);
  let doc = A.init({ actor });
  doc = A.change(doc, (d) => {
    for (const k of Object.keys(obj).sort()) {
      const v = obj[k];
      if (spec.text.includes(k) && typeof v === "string") {
        d[k] = "";
        if (v.length > 0) A.splice(d, [k], 0, 0, v);
      } else if (typeof v === "string") {
        d[k] = new A.ImmutableString(v);
      } else {
        d[k] = v;
      }
    }
  });
  return doc;
}

function plain(doc) {
  const out = {};
  for (const [k, v] of Object.entries(doc)) out[k] = v instanceof A.ImmutableString ? v.toString() : v;
  return out;
}

function run(script) {
  const anc = ancestorOf(script.ancestor);
  let reps = script.actors.map((actor) => A.clone(anc, { actor }));
  for (const st of script.steps) {
    const i = st.a;
    if (st.splice) {
      const [index, del, insert] = st.splice;
      reps[i] = A.change(reps[i], (d) => A.splice(d, ["body"], index, del, insert));
    } else if (st.title !== undefined) {
      reps[i] = A.change(reps[i], (d) => {
        d.title = new A.ImmutableString(st.title);
      });
    } else if (st.merge !== undefined) {
      reps[i] = A.merge(reps[i], reps[st.merge]);
    }
  }
  const before = reps.map((r) => A.clone(r));
  for (let i = 0; i < reps.length; i++) {
    for (const j of script.final[i]) reps[i] = A.merge(reps[i], before[j]);
  }
  return { json: plain(reps[0]), heads: A.getHeads(reps[0]).length };
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of rl) {
  if (!line.trim()) continue;
  let out;
  try {
    out = run(JSON.parse(line));
  } catch (e) {
    out = { error: String(e) };
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}
