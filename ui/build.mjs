// Bundles the browser interface into ../dist/assets. Files are written beside their
// target and renamed into place, so a build that embeds dist/ while this runs never
// reads half a bundle.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { writeGlyphs } from './glyphs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'dist', 'assets');

const common = {
  absWorkingDir: here,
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
};

// The interface and the screens it fetches on first use (ondemand.tsx) share one copy
// of preact and of the modules both use, in one chunk. The executable embeds the file
// list made when it is configured, so every name is fixed: a second common chunk would
// need a name of its own, and the build stops rather than let it pass unembedded.
const screens = await build({
  ...common,
  entryPoints: { app: 'src/main.tsx', 'plugin-screens': 'src/pluginscreens.ts' },
  splitting: true,
  chunkNames: 'app-common',
  metafile: true,
});
const produced = Object.keys(screens.metafile.outputs).map((f) => f.replace(/^.*\//, ''));
const expected = ['app.js', 'plugin-screens.js', 'app-common.js'];
if (produced.length !== expected.length || !expected.every((f) => produced.includes(f))) {
  console.error(`ui: the interface split into ${produced.join(', ')}, not ${expected.join(', ')}; name the new file in build.mjs and ZAR_UI_OUTPUTS`);
  process.exit(1);
}

// The players run as classic scripts in their sandboxed frames, so they import nothing.
// The map and its style sheet are entries of their own, loaded on first use.
const rest = await build({
  ...common,
  entryPoints: {
    'app.style': 'src/app.css',
    'player-test-launch': 'src/players/testlaunch.ts',
    'player-static': 'src/players/statichost.ts',
    map: 'src/mapview.ts',
    'map.style': 'node_modules/maplibre-gl/dist/maplibre-gl.css',
  },
});
const result = { outputFiles: [...screens.outputFiles, ...rest.outputFiles] };

mkdirSync(out, { recursive: true });
let total = 0;
const written = new Set(['map-worker.js']);
for (const file of result.outputFiles) {
  // A style sheet entry is named apart from its script so esbuild keeps both; it is
  // served as app.css or map.css.
  const target = file.path.replace(/(app|map)\.style\.css$/, '$1.css');
  const tmp = `${target}.tmp-${process.pid}`;
  writeFileSync(tmp, file.contents);
  renameSync(tmp, target);
  written.add(target.replace(/^.*\//, ''));
  const gz = gzipSync(file.contents).length;
  total += file.contents.length;
  console.log(`ui: ${relative(join(here, '..'), target)} ${kib(file.contents.length)} (${kib(gz)} gzipped)`);
}
console.log(`ui: bundle ${kib(total)}`);
const start = screens.outputFiles.filter((f) => /\/(app|app-common)\.js$/.test(f.path)).reduce((n, f) => n + f.contents.length, 0);
console.log(`ui: loaded at start (app.js and app-common.js) ${kib(start)}`);

// The map library's worker is its own module, fetched by the map from the same origin;
// the font glyphs of the map's labels are served beside the interface.
const worker = join(out, 'map-worker.js');
copyFileSync(join(here, 'node_modules', 'maplibre-gl', 'dist', 'maplibre-gl-worker.mjs'), `${worker}.tmp-${process.pid}`);
renameSync(`${worker}.tmp-${process.pid}`, worker);
writeGlyphs(join(here, '..', 'dist'));

// dist/ is embedded whole, so a file an earlier build wrote under a name this one no
// longer makes would be served on; only this build's files stay.
for (const f of readdirSync(out)) if (!written.has(f)) rmSync(join(out, f), { force: true });

function kib(n) {
  return `${(n / 1024).toFixed(1)} KiB`;
}
