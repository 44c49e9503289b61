// Type-checks the interface's sources (the bundler only strips types), then runs its
// unit tests with node's own test runner: each *.test.ts under unit/ is bundled by
// esbuild (with the sources it imports) into a temporary folder.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..', 'ui');
const types = spawnSync(join(ui, 'node_modules', '.bin', 'tsc'), ['-p', ui], { stdio: 'inherit' });
if (types.status !== 0) {
  console.error('ui: the type check failed');
  process.exit(1);
}
const { buildSync } = createRequire(join(here, '..', '..', 'ui', 'package.json'))('esbuild');
const tests = readdirSync(join(here, 'unit')).filter((f) => f.endsWith('.test.ts'));
const out = mkdtempSync(join(tmpdir(), 'zar-ui-unit-'));
try {
  buildSync({
    entryPoints: tests.map((t) => join(here, 'unit', t)),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    logLevel: 'warning',
  });
  const files = readdirSync(out).map((f) => join(out, f));
  const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
  process.exitCode = r.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
