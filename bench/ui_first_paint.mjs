// First paint of the browser interface for a 10,000-file project on loopback: headless
// Chromium loads the interface from `zar serve` (sign-in on), and Chromium's own paint
// timing gives first contentful paint; the time until the folder's rows are on screen
// is read from the page's clock. Each load is a fresh browser context (no cache, a
// new session cookie). Prints the median and the slowest of the runs (goal: first
// paint under 1000 ms).
// Usage: node bench/ui_first_paint.mjs [path/to/zar]   (environment: RUNS=7)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, removeTree, serve, tempProject, zar } from '../tests/ui/harness.mjs';

if (process.argv[2]) process.env.ZAR_BIN = process.argv[2];
const runs = Number(process.env.RUNS || 7);

// 10,000 files: 50 folders of 100 files at the top, and one folder of 5,000.
const root = tempProject('zar-ui-bench-');
for (let d = 0; d < 50; d++) {
  const dir = join(root, `folder-${String(d).padStart(2, '0')}`);
  mkdirSync(dir);
  for (let f = 0; f < 100; f++) writeFileSync(join(dir, `note-${f}.txt`), `folder ${d} note ${f}\n`);
}
mkdirSync(join(root, 'flat'));
for (let f = 0; f < 5000; f++) writeFileSync(join(root, 'flat', `item-${String(f).padStart(4, '0')}.txt`), `item ${f}\n`);
zar(root, ['init']);
zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'bench password\n');
zar(root, ['scan']);
const server = await serve(root);
const browser = await launchChromium();

async function signIn() {
  const res = await fetch(server.base + '/api/v1/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: server.base },
    body: JSON.stringify({ name: 'admin', password: 'bench password' }),
  });
  const [name, value] = res.headers.get('set-cookie').split(';')[0].split('=');
  return { name, value: value, url: server.base };
}

async function load(hash) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addCookies([cookie]);
  const page = await ctx.newPage();
  await page.goto(server.base + '/' + hash);
  await page.locator('.rows .row').first().waitFor();
  const t = await page.evaluate(() => ({
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    rows: performance.now(),
  }));
  await ctx.close();
  return t;
}

const cookie = await signIn();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const views = [
  ['home folder (50 folders)', ''],
  ['folder of 5,000 files', '#/browse/%40home/flat'],
];
console.log(`first paint of the interface, 10,000-file project, ${runs} runs each (ms)`);
console.log('view                          fcp median  fcp max  rows median  rows max');
for (const [label, hash] of views) {
  const got = [];
  for (let i = 0; i < runs; i++) {
    got.push(await load(hash));
  }
  const fcp = got.map((g) => g.fcp);
  const rows = got.map((g) => g.rows);
  console.log(
    `${label.padEnd(30)}${median(fcp).toFixed(0).padStart(10)}${Math.max(...fcp).toFixed(0).padStart(9)}` +
      `${median(rows).toFixed(0).padStart(13)}${Math.max(...rows).toFixed(0).padStart(10)}`,
  );
}
await browser.close();
await server.stop();
removeTree(root);
