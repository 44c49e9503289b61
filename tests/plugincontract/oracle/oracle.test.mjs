// Gives the same documents to this program's JSON Schema validator (through the
// verdicts helper) and to Ajv's draft 2020-12 validator, and fails on any accept/refuse
// verdict that differs: every schema document under assets/schemas/ with documents
// generated from it, and the test suite's cases that hold in 2020-12.
// Usage: node oracle.test.mjs <verdicts executable> <source dir>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { ajvCompile, contractAssets, hasScheme, walkFiles } from './resources.mjs';

const require = createRequire(import.meta.url);
let Ajv2020;
try {
  Ajv2020 = require('ajv/dist/2020').default;
} catch {
  console.log('oracle: ajv is not installed (scripts/deps.sh installs it)');
  process.exit(77);
}
const [verdictsExe, srcDir] = process.argv.slice(2);
const suiteDir = '/usr/share/json-schema-test-suite';

// Known differences that are Ajv's, not ours: "case name | instance index".
const ajvDiffers = new Map([]);

function ajvVerdicts(c) {
  const ajv = new Ajv2020({ strict: false, validateFormats: false, unicodeRegExp: true });
  try {
    const validate = ajvCompile(ajv, c.resources, c.compile);
    return { error: null, valid: c.instances.map((v) => validate(v)) };
  } catch (e) {
    return { error: String(e.message || e), valid: [] };
  }
}

// ---- the cases ----
const cases = [];


const assets = contractAssets(srcDir);
const assetResources = assets.map((a) => [a.id, a.doc]);
const byId = new Map(assets.map((a) => [a.id, a.doc]));

function pointer(doc, frag) {
  if (!frag.startsWith('/')) return undefined;
  let d = doc;
  for (const raw of frag.slice(1).split('/')) {
    const t = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
    if (d === null || typeof d !== 'object') return undefined;
    d = d[t];
  }
  return d;
}
function deref(ref, doc, docId) {
  const hash = ref.indexOf('#');
  const body = hash < 0 ? ref : ref.slice(0, hash);
  const frag = hash < 0 ? '' : ref.slice(hash + 1);
  let target = doc;
  let targetId = docId;
  if (body) {
    targetId = byId.has(body) ? body : hasScheme(docId) ? new URL(body, docId).href : body;
    target = byId.get(targetId);
  }
  if (target === undefined) return [undefined, targetId];
  return [frag ? pointer(target, frag) : target, targetId];
}

// A document shaped after the schema: required members and declared properties, bounds
// at their edges. It need not be valid: only agreement counts.
function generate(s, doc, docId, depth) {
  if (depth > 8 || s === true || s === undefined) return {};
  if (s === false) return null;
  if (s.$ref) {
    const [t, id] = deref(s.$ref, doc, docId);
    if (t !== undefined) return generate(t, id === docId ? doc : byId.get(id) ?? doc, id, depth + 1);
  }
  if ('const' in s) return s.const;
  if (Array.isArray(s.enum) && s.enum.length) return s.enum[0];
  for (const k of ['oneOf', 'anyOf']) if (Array.isArray(s[k]) && s[k].length) return generate(s[k][0], doc, docId, depth + 1);
  if (Array.isArray(s.allOf)) {
    const parts = s.allOf.map((x) => generate(x, doc, docId, depth + 1));
    if (parts.every((p) => p && typeof p === 'object' && !Array.isArray(p))) return Object.assign({}, ...parts);
  }
  let type = Array.isArray(s.type) ? s.type[0] : s.type;
  if (!type) type = s.properties || s.required ? 'object' : s.items || s.prefixItems ? 'array' : 'object';
  switch (type) {
    case 'object': {
      const o = {};
      for (const [k, v] of Object.entries(s.properties || {})) o[k] = generate(v, doc, docId, depth + 1);
      for (const k of s.required || []) if (!(k in o)) o[k] = 'x';
      return o;
    }
    case 'array': {
      const a = (s.prefixItems || []).map((x) => generate(x, doc, docId, depth + 1));
      const n = Math.max(s.minItems || 0, a.length ? 0 : 1);
      while (a.length < n) a.push(generate(s.items, doc, docId, depth + 1));
      return a;
    }
    case 'string': {
      const n = Math.max(s.minLength || 0, 1);
      return 'a'.repeat(s.maxLength !== undefined ? Math.min(n, s.maxLength) : n);
    }
    case 'integer':
      return s.minimum ?? (s.exclusiveMinimum !== undefined ? Math.floor(s.exclusiveMinimum) + 1 : 0);
    case 'number':
      return s.minimum ?? 0.5;
    case 'boolean':
      return true;
    default:
      return null;
  }
}

// The generated document and its near misses: each required member dropped, each
// member of the wrong kind, an unknown member, the wrong kind altogether.
function variants(d) {
  const out = [d, null, [], 'x', 1.5, { zzUnknown: 1 }];
  if (Array.isArray(d)) {
    out.push([...d, null], d.slice(1));
  } else if (d && typeof d === 'object') {
    out.push({ ...d, zzUnknown: 1 });
    for (const k of Object.keys(d)) {
      const drop = { ...d };
      delete drop[k];
      out.push(drop);
      for (const w of [null, 1.5, -1, 'x', '', [], {}, true, 1e400 === Infinity ? 1e300 : 0]) out.push({ ...d, [k]: w });
      const inner = d[k];
      if (inner && typeof inner === 'object' && !Array.isArray(inner)) {
        out.push({ ...d, [k]: { ...inner, zzUnknown: 1 } });
        for (const j of Object.keys(inner)) {
          const drop2 = { ...inner };
          delete drop2[j];
          out.push({ ...d, [k]: drop2 }, { ...d, [k]: { ...inner, [j]: 7 } });
        }
      }
    }
  }
  return out;
}

for (const a of assets) {
  const roots = [['', a.doc]];
  for (const [name, sub] of Object.entries((a.doc && a.doc.$defs) || {})) roots.push(['#/$defs/' + name, sub]);
  for (const [frag, s] of roots) {
    const instances = variants(generate(s, a.doc, a.id, 0));
    cases.push({ name: 'assets/schemas/' + a.rel + frag, resources: assetResources, compile: a.id + frag, instances });
  }
}
const assetCases = cases.length;

// The suite's cases that hold in 2020-12 (the same list of skips as the C++ suite test).
const skips = new Set(
  fs.readFileSync(path.join(srcDir, 'tests/plugincontract/jsonschema_suite_skips.txt'), 'utf8')
    .split('\n')
    .map((l) => l.replace(/  #.*$/, '').trimEnd())
    .filter((l) => l && !l.startsWith('#')),
);
const remotes = walkFiles(path.join(suiteDir, 'remotes'), []).map((f) => [
  'http://localhost:1234/' + path.relative(path.join(suiteDir, 'remotes'), f).split(path.sep).join('/'),
  JSON.parse(fs.readFileSync(f, 'utf8')),
]);
for (const draft of ['draft3', 'draft4', 'draft6', 'draft7']) {
  const dir = path.join(suiteDir, 'tests', draft);
  for (const file of walkFiles(dir, [])) {
    const name = draft + '/' + path.relative(dir, file).split(path.sep).join('/');
    if (skips.has(name)) continue;
    for (const g of JSON.parse(fs.readFileSync(file, 'utf8'))) {
      if (skips.has(name + ' | ' + g.description)) continue;
      cases.push({
        name: name + ' | ' + g.description,
        resources: [...remotes, ['urn:zar:suite', g.schema]],
        compile: 'urn:zar:suite',
        instances: g.tests.map((t) => t.data),
      });
    }
  }
}

// ---- compare ----
const run = spawnSync(verdictsExe, [], {
  input: JSON.stringify(cases.map(({ resources, compile, instances }) => ({ resources, compile, instances }))),
  maxBuffer: 1 << 30,
});
if (run.status !== 0) {
  console.error('verdicts helper failed:', run.stderr.toString());
  process.exit(1);
}
const ours = JSON.parse(run.stdout.toString());
let compared = 0;
let accepted = 0;
const bothRefuse = [];
const failures = [];
cases.forEach((c, i) => {
  const mine = ours[i];
  const theirs = ajvVerdicts(c);
  if ((mine.error === null) !== (theirs.error === null)) {
    failures.push(`${c.name}: compiles here: ${mine.error ?? 'yes'}; in Ajv: ${theirs.error ?? 'yes'}`);
    return;
  }
  if (mine.error !== null) bothRefuse.push(`${c.name}: ${mine.error}`);
  c.instances.forEach((v, k) => {
    if (mine.error !== null) return;
    compared++;
    if (mine.valid[k]) accepted++;
    if (mine.valid[k] === theirs.valid[k] || ajvDiffers.has(`${c.name} | ${k}`)) return;
    failures.push(
      `${c.name}: ${JSON.stringify(v).slice(0, 200)}: here ${mine.valid[k] ? 'accepted' : 'refused: ' + mine.errors[k]}, Ajv ${theirs.valid[k] ? 'accepts' : 'refuses'}`,
    );
  });
});
for (const f of failures) console.log('DIFFERS ' + f);
for (const b of bothRefuse) console.log('both refuse to compile ' + b);
console.log(`oracle: ${assets.length} schema documents (${assetCases} schemas), ${cases.length - assetCases} suite groups; ` +
  `${accepted} documents accepted, ${compared - accepted} refused`);
console.log(`${compared - failures.length} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
