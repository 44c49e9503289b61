// The peer of jsonschema_bench: the second 2020-12 validator the tests compare with,
// validating the same documents against the same schema. Prints documents per second
// (the best of the runs) and how many were refused.
// Usage: node bench/jsonschema_peer.mjs <schema.json | contract:IDENTIFIER> <docs.jsonl> [runs]
//   contract:IDENTIFIER validates against the product's contract document of that
//   identifier, with every schema document under assets/schemas registered.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { ajvCompile, contractAssets } from '../tests/plugincontract/oracle/resources.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/plugincontract/oracle/package.json'));
const Ajv2020 = require('ajv/dist/2020').default;
const [schemaFile, docsFile, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 20);
const docs = fs.readFileSync(docsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const ajv = new Ajv2020({ strict: false, validateFormats: false, unicodeRegExp: true });
const validate = schemaFile.startsWith('contract:')
  ? ajvCompile(ajv, contractAssets(path.join(here, '..')).map((a) => [a.id, a.doc]), schemaFile.slice('contract:'.length))
  : ajv.compile(JSON.parse(fs.readFileSync(schemaFile, 'utf8')));
let best = Infinity;
let refused = 0;
for (let r = 0; r < runs; r++) {
  const t0 = process.hrtime.bigint();
  refused = 0;
  for (const d of docs) if (!validate(d)) refused++;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  best = Math.min(best, ms);
}
console.log(JSON.stringify({ documents: docs.length, refused, best_ms: best, per_second: (docs.length * 1000) / best }));
