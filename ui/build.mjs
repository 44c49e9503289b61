// Bundles the browser interface into ../dist/assets. Files are written beside their
// target and renamed into place, so a build that embeds dist/ while this runs never
// reads half a bundle.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { writeGlyphs } from './glyphs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'dist', 'assets');

const result = await build({
  absWorkingDir: here,
  // The players run as classic scripts in their sandboxed frames, so they import nothing.
  // The map and its style sheet are entries of their own, loaded on first use.
  entryPoints: {
    app: 'src/main.tsx',
    'app.style': 'src/app.css',
    'player-test-launch': 'src/players/testlaunch.ts',
    'player-static': 'src/players/statichost.ts',
    map: 'src/mapview.ts',
    'map.style': 'node_modules/maplibre-gl/dist/maplibre-gl.css',
  },
  outdir: out,
  entryNames: '[name]',
  bundle: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
  write: false,
});

mkdirSync(out, { recursive: true });
let total = 0;
for (const file of result.outputFiles) {
  // A style sheet entry is named apart from its script so esbuild keeps both; it is
  // served as app.css or map.css.
  const target = file.path.replace(/(app|map)\.style\.css$/, '$1.css');
  const tmp = `${target}.tmp-${process.pid}`;
  writeFileSync(tmp, file.contents);
  renameSync(tmp, target);
  const gz = gzipSync(file.contents).length;
  total += file.contents.length;
  console.log(`ui: ${relative(join(here, '..'), target)} ${kib(file.contents.length)} (${kib(gz)} gzipped)`);
}
console.log(`ui: bundle ${kib(total)}`);

// The map library's worker is its own module, fetched by the map from the same origin;
// the font glyphs of the map's labels are served beside the interface.
const worker = join(out, 'map-worker.js');
copyFileSync(join(here, 'node_modules', 'maplibre-gl', 'dist', 'maplibre-gl-worker.mjs'), `${worker}.tmp-${process.pid}`);
renameSync(`${worker}.tmp-${process.pid}`, worker);
writeGlyphs(join(here, '..', 'dist'));

function kib(n) {
  return `${(n / 1024).toFixed(1)} KiB`;
}
