// What the oracle test and the validation benchmark share: the bare-identifier rewrite
// that lets Ajv resolve the contract's references as this program does, and the
// product's schema documents as resources.
import fs from 'node:fs';
import path from 'node:path';

export const hasScheme = (s) => /^[A-Za-z][A-Za-z0-9+.-]*:/.test(s);
export const isData = (k) => k === 'enum' || k === 'const' || k === 'default' || k === 'examples';

// Bare identifiers ("zar.plugin/v1") name documents as they are; URI resolution in Ajv
// would graft them onto the referring document's address, so Ajv sees them as
// absolute addresses of a host that never resolves.
export function bareToUri(id) {
  return hasScheme(id) ? id : 'https://bare.zar.invalid/' + encodeURIComponent(id);
}
export function rewrite(doc, bare) {
  if (Array.isArray(doc)) return doc.map((d) => rewrite(d, bare));
  if (!doc || typeof doc !== 'object') return doc;
  const out = {};
  for (const [k, v] of Object.entries(doc)) {
    if (isData(k)) out[k] = v;
    else if ((k === '$ref' || k === '$dynamicRef' || k === '$id') && typeof v === 'string') {
      const hash = v.indexOf('#');
      const body = hash < 0 ? v : v.slice(0, hash);
      const frag = hash < 0 ? '' : v.slice(hash);
      out[k] = bare.has(body) ? bareToUri(body) + frag : v;
    } else out[k] = rewrite(v, bare);
  }
  return out;
}

export function walkFiles(dir, out) {
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walkFiles(p, out);
    else if (e.name.endsWith('.json')) out.push(p);
  }
  return out.sort();
}

// Every schema document of the product, registered under its own "$id" (or its path
// under the HTTP base address when it has none).
export const httpBase = 'https://contracts.zar.invalid/contracts/plugins/v1/schemas/';
export function contractAssets(srcDir) {
  const assetDir = path.join(srcDir, 'assets/schemas');
  const assets = [];
  for (const file of walkFiles(assetDir, [])) {
    const rel = path.relative(assetDir, file).split(path.sep).join('/');
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    const own = doc && typeof doc === 'object' && typeof doc.$id === 'string' ? doc.$id.trim() : '';
    assets.push({ rel, id: own || httpBase + rel, doc });
  }
  return assets;
}

// The Ajv validator of id (with a fragment or not) over resources ([id, document] pairs).
export function ajvCompile(ajv, resources, id) {
  const bare = new Set();
  for (const [rid, doc] of resources) {
    if (!hasScheme(rid)) bare.add(rid);
    const own = doc && typeof doc === 'object' && typeof doc.$id === 'string' ? doc.$id.replace(/#$/, '') : '';
    if (own && !hasScheme(own)) bare.add(own);
  }
  for (const [rid, doc] of resources) ajv.addSchema(rewrite(doc, bare), bareToUri(rid));
  const hash = id.indexOf('#');
  const body = hash < 0 ? id : id.slice(0, hash);
  return ajv.compile({ $ref: bareToUri(body) + (hash < 0 ? '' : id.slice(hash)) });
}
