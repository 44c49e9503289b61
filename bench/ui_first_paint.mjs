// First paint of the browser interface on loopback, beside the API's own answer time in
// the same run. Headless Chromium loads the interface from `zar serve` (sign-in on) in a
// fresh context each time (no cache, a new session cookie). For each folder view:
// Chromium's first contentful paint, the moment the first listing row is in the page
// (a MutationObserver installed before the page's scripts), the browse request's answer
// as the page saw it (resource timing), and the longest main-thread task (a
// PerformanceObserver for 'longtask'); "added" is what the page takes after the API has
// answered. The API column is the same browse request made directly, without a browser.
// The 1,024-entry folder is also scrolled to its end, a frame at a time, and search is
// timed from Enter to the first result beside the search route's own time.
// Goals: the page adds at most 150 ms to the API time; no long task over 100 ms.
// Usage: node bench/ui_first_paint.mjs [path/to/zar]   (environment: RUNS=7)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, removeTree, serve, signIn, tempProject, zar } from '../tests/ui/harness.mjs';

if (process.argv[2]) process.env.ZAR_BIN = process.argv[2];
const runs = Number(process.env.RUNS || 7);

// 10,000 files: 50 folders of 100 notes, a folder of 9 files, a folder of 1,024
// entries (24 subfolders holding one file each and 1,000 files), and a flat folder of
// 3,967 files.
const root = tempProject('zar-ui-bench-');
const put = (rel, text) => {
  mkdirSync(join(root, rel, '..'), { recursive: true });
  writeFileSync(join(root, rel), text);
};
for (let d = 0; d < 50; d++) for (let f = 0; f < 100; f++) put(`folder-${String(d).padStart(2, '0')}/note-${f}.txt`, `folder ${d} note ${f}\n`);
for (let f = 0; f < 9; f++) put(`nine/small-${f}.txt`, `small ${f}\n`);
for (let d = 0; d < 24; d++) put(`k1024/sub-${String(d).padStart(2, '0')}/inside.txt`, `inside ${d}\n`);
for (let f = 0; f < 1000; f++) put(`k1024/entry-${String(f).padStart(4, '0')}.txt`, `entry ${f}\n`);
for (let f = 0; f < 3967; f++) put(`flat/item-${String(f).padStart(4, '0')}.txt`, `item ${f}\n`);
zar(root, ['init']);
zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'bench password\n');
zar(root, ['scan']);
const server = await serve(root);
const browser = await launchChromium();

const [cookieName, cookieValue] = (await signIn(server.base, 'admin', 'bench password')).split('=');
const cookie = { name: cookieName, value: cookieValue, url: server.base };

// The API alone: one request as the page makes it, timed from this process.
async function apiTime(path) {
  const t = performance.now();
  const res = await fetch(server.base + path, { headers: { Cookie: `${cookie.name}=${cookie.value}` } });
  await res.arrayBuffer();
  if (!res.ok) throw new Error(`${path}: ${res.status}`);
  return performance.now() - t;
}

// Runs in the page before its own scripts: long tasks, and the first time a selector
// matches (checked on every DOM change).
function watchPage() {
  window.__long = [];
  new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
  window.__seen = {};
  window.__watch = (sel) => {
    const check = () => {
      if (!window.__seen[sel] && document.querySelector(sel)) window.__seen[sel] = performance.now();
    };
    new MutationObserver(check).observe(document, { childList: true, subtree: true });
    check();
  };
  window.__watch('.rows .row');
}

async function open(hash) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addCookies([cookie]);
  await ctx.addInitScript(watchPage);
  const page = await ctx.newPage();
  await page.goto(server.base + '/' + hash);
  await page.locator('.rows .row').first().waitFor();
  return { ctx, page };
}

async function loadView(hash) {
  const { ctx, page } = await open(hash);
  // Let the first frames settle so their long tasks are counted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const t = await page.evaluate(() => {
    const browse = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/v1/browse?'));
    return {
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      rows: window.__seen['.rows .row'],
      answer: browse.length ? browse[0].responseEnd : NaN,
      longest: Math.max(0, ...window.__long),
      drawn: document.querySelectorAll('.rows .row').length,
    };
  });
  await ctx.close();
  return t;
}

// Scrolls the listing to its end a frame at a time; answers the time until the last
// row is drawn and the longest task on the way.
async function scrollView(hash, last) {
  const { ctx, page } = await open(hash);
  const t = await page.evaluate(async (lastName) => {
    window.__long = [];
    const start = performance.now();
    const end = document.documentElement.scrollHeight;
    for (let y = 0; y < end; y += 600) {
      window.scrollTo(0, y);
      await new Promise((r) => requestAnimationFrame(r));
    }
    window.scrollTo(0, end);
    const lastRow = () => [...document.querySelectorAll('.rows .row .name')].some((n) => n.textContent === lastName);
    while (!lastRow()) await new Promise((r) => requestAnimationFrame(r));
    return { time: performance.now() - start, longest: Math.max(0, ...window.__long), drawn: document.querySelectorAll('.rows .row').length };
  }, last);
  await ctx.close();
  return t;
}

async function searchView(q) {
  const { ctx, page } = await open('');
  await page.getByLabel('Search', { exact: true }).fill(q);
  await page.evaluate(() => {
    window.__long = [];
    window.__seen = {};
    window.__watch('.hits .hit');
    window.__enter = performance.now();
  });
  await page.keyboard.press('Enter');
  await page.locator('.hits .hit').first().waitFor();
  const t = await page.evaluate(() => {
    const s = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/v1/search?'));
    return {
      results: window.__seen['.hits .hit'] - window.__enter,
      answer: s.length ? s[s.length - 1].responseEnd - window.__enter : NaN,
      longest: Math.max(0, ...window.__long),
    };
  });
  await ctx.close();
  return t;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);
const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '-').padStart(9);
const views = [
  ['9-entry folder', '#/browse/%40home/nine', '/api/v1/browse?dir=%40home%2Fnine&offset=0&limit=100'],
  ['1,024-entry folder', '#/browse/%40home/k1024', '/api/v1/browse?dir=%40home%2Fk1024&offset=0&limit=100'],
  ['10,000-file project (home)', '', '/api/v1/browse?dir=%40home&offset=0&limit=100'],
  ['3,967-file folder', '#/browse/%40home/flat', '/api/v1/browse?dir=%40home%2Fflat&offset=0&limit=100'],
];

console.log(`browser interface on a 10,000-file project, ${runs} runs each; medians (ms) unless marked max`);
console.log(`${'view'.padEnd(28)}${'api'.padStart(9)}${'fcp'.padStart(9)}${'rows'.padStart(9)}${'answered'.padStart(9)}${'added'.padStart(9)}${'added max'.padStart(11)}${'long max'.padStart(10)}${'drawn'.padStart(7)}`);
for (const [label, hash, api] of views) {
  const got = [];
  const apis = [];
  for (let i = 0; i < runs; i++) {
    apis.push(await apiTime(api));
    got.push(await loadView(hash));
  }
  const added = got.map((g) => g.rows - g.answer);
  console.log(
    `${label.padEnd(28)}${ms(median(apis))}${ms(median(got.map((g) => g.fcp)))}${ms(median(got.map((g) => g.rows)))}${ms(median(got.map((g) => g.answer)))}` +
      `${ms(median(added))}${ms(max(added)).padStart(11)}${ms(max(got.map((g) => g.longest))).padStart(10)}${String(median(got.map((g) => g.drawn))).padStart(7)}`,
  );
}

const scrolls = [];
for (let i = 0; i < runs; i++) scrolls.push(await scrollView('#/browse/%40home/k1024', 'entry-0999.txt'));
console.log(
  `\nscrolling the 1,024-entry folder to its end: ${median(scrolls.map((s) => s.time)).toFixed(0)} ms median, ` +
    `longest task ${max(scrolls.map((s) => s.longest)).toFixed(0)} ms, ${median(scrolls.map((s) => s.drawn))} rows drawn at the end`,
);

const query = 'note';
const searches = [];
const searchApis = [];
for (let i = 0; i < runs; i++) {
  searchApis.push(await apiTime(`/api/v1/search?q=${query}&offset=0&limit=100&count=1`));
  searches.push(await searchView(query));
}
const searchAdded = searches.map((s) => s.results - s.answer);
console.log(
  `search "${query}" (5,000 hits), Enter to results: ${median(searches.map((s) => s.results)).toFixed(0)} ms median; ` +
    `api ${median(searchApis).toFixed(0)} ms; answered in the page at ${median(searches.map((s) => s.answer)).toFixed(0)} ms; ` +
    `added ${median(searchAdded).toFixed(0)} ms median, ${max(searchAdded).toFixed(0)} max; longest task ${max(searches.map((s) => s.longest)).toFixed(0)} ms`,
);
console.log('\napi: the browse or search route alone; rows: first listing row in the page after navigation start;');
console.log('answered: the route\'s answer as the page saw it; added = rows - answered; long: longest main-thread task');
await browser.close();
await server.stop();
removeTree(root);
