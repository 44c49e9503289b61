// The plugin iframe bootstrap and the occupancy theme script in headless Chromium. A
// small server of this test gives a host page embedding a sandboxed iframe whose page is
// the embedded bootstrap inline under the frozen iframe policy, as the program serves
// it; the host page speaks the bridge messages with it by postMessage.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, repo, until, watchProblems } from './harness.mjs';

needChromium();

const assetDir = join(repo, 'assets', 'browser');
const bootstrap = readFileSync(join(assetDir, 'bootstrap.js'), 'utf8');
const occupancy = readFileSync(join(assetDir, 'occupancy-theme.js'), 'utf8');
const chrome = readFileSync(join(assetDir, 'plugin-chrome.css'), 'utf8');

// The policy the program sends with the iframe page, for this bootstrap.
const policy =
  [
    "default-src 'none'",
    `script-src 'sha256-${createHash('sha256').update(bootstrap).digest('base64')}' blob: 'wasm-unsafe-eval'`,
    "style-src blob: 'self'",
    'img-src blob:',
    'media-src blob:',
    'font-src blob:',
    "connect-src 'none'",
    "worker-src 'none'",
    "child-src 'none'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "navigate-to 'none'",
    "frame-ancestors 'self'",
  ].join('; ') + ';';

const hostPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe id="plugin" sandbox="allow-scripts" src="/frame"></iframe>
<script>
  window.received = [];
  const frame = document.getElementById('plugin');
  window.addEventListener('message', (e) => { if (e.source === frame.contentWindow) window.received.push(e.data); });
  window.send = (m) => frame.contentWindow.postMessage(m, '*');
</script></body></html>`;
const framePage = `<!doctype html><html><head><meta charset="utf-8"></head>
<body><script>${bootstrap}</script></body></html>`;
const occupancyPage = `<!doctype html><html><head><meta charset="utf-8">
<script src="/runtime/plugin-bootstrap/v1/occupancy-theme.js"></script></head><body>runtime page</body></html>`;

const routes = {
  '/host': ['text/html', hostPage],
  '/frame': ['text/html', framePage, { 'Content-Security-Policy': policy }],
  '/occupancy': ['text/html', occupancyPage],
  '/runtime/plugin-bootstrap/v1/occupancy-theme.js': ['text/javascript', occupancy],
  '/runtime/plugin-bootstrap/v1/plugin-chrome.css': ['text/css', chrome],
};

// The plugin's entry module: it hands its bridge calls to the test and counts disposals.
const entryModule = `
export function mount(ctx) {
  globalThis.outcomes = [];
  globalThis.themes = [];
  globalThis.call = (operation, input) =>
    ctx.bridge.request(operation, input).then(
      (output) => globalThis.outcomes.push({ operation, output }),
      (err) => globalThis.outcomes.push({ operation, error: err.message }),
    );
  ctx.onThemeChange((scheme) => globalThis.themes.push(scheme));
  ctx.root.textContent = 'mounted ' + ctx.filePath + ' ' + ctx.colorScheme;
  return { dispose() { globalThis.disposed = (globalThis.disposed || 0) + 1; } };
}`;
const b64 = (text) => Buffer.from(text).toString('base64');

let server, base, browser, page, plugin;
const problems = [];
let nonceCount = 0;
let session;

before(async () => {
  server = createServer((req, res) => {
    const route = routes[req.url];
    if (!route) {
      res.writeHead(req.url === '/favicon.ico' ? 204 : 404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': route[0], ...(route[2] || {}) }).end(route[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchChromium();
  page = await browser.newPage();
  page.setDefaultTimeout(10000);
  watchProblems(page, problems);
  await page.goto(base + '/host');
  await until(() => page.frames().some((f) => f.url() === base + '/frame'));
  plugin = page.frames().find((f) => f.url() === base + '/frame');
  await plugin.waitForFunction(() => typeof window.__zarBridge === 'object');
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

const send = (message) => page.evaluate((m) => window.send(m), message);

// The iframe's next message of type (after those already read).
let read = 0;
async function next(type) {
  let found;
  await until(async () => {
    const all = await page.evaluate(() => window.received);
    for (; read < all.length; read++) {
      if (all[read].type === type) {
        found = all[read++];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Sends a hello of a fresh session and gives the hello-ack it gets.
async function hello(contribution = 'hex.viewer') {
  nonceCount++;
  session = {
    nonce: `nonce-${String(nonceCount).padStart(24, '0')}`,
    session_id: `session-${nonceCount}`,
    plugin_id: 'acme.hex-view',
    content_digest: 'sha256:' + 'a'.repeat(64),
    contribution_id: contribution,
  };
  await send({ schema: 'zar.browser-bridge/v1', type: 'hello', bridge_major: 1, ...session });
  return next('hello-ack');
}

const fromHost = (message) => send({ schema: 'zar.browser-bridge/v1', ...session, ...message });
const asset = (path, text) => fromHost({ type: 'asset', path, bytes: text.length, bytes_b64: b64(text) });
const inFrame = (fn, arg) => plugin.evaluate(fn, arg);

test('a hello is answered by a hello-ack bound to the new session', async () => {
  const ack = await hello();
  assert.deepEqual(ack, {
    type: 'hello-ack',
    cached_entries: [],
    schema: 'zar.browser-bridge/v1',
    bridge_major: 1,
    ...session,
  });
  await hello();
  const links = await inFrame(() =>
    [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname),
  );
  assert.deepEqual(links, ['/runtime/plugin-bootstrap/v1/plugin-chrome.css']);
});

test('the asset cache survives a hello of the same plugin, release and contribution only', async () => {
  await hello();
  await asset('browser/index.js', entryModule);
  await asset('browser/extra.js', 'export const x = 1;');
  // Announced as buffers, or under another session's nonce: not kept.
  await fromHost({ type: 'asset', path: 'browser/buf.wasm', bytes: 8, buffers: 1 });
  await fromHost({ type: 'asset', path: 'browser/stray.js', bytes: 1, bytes_b64: b64('1'), nonce: 'x'.repeat(24) });

  const same = await hello();
  assert.deepEqual(same.cached_entries.sort(), ['browser/extra.js', 'browser/index.js']);
  const other = await hello('hex.other');
  assert.deepEqual(other.cached_entries, []);
});

test('a pending call is rejected when a new hello arrives', async () => {
  await hello();
  await asset('browser/index.js', entryModule);
  const early = await inFrame(() => window.__zarBridge.request('files.read').catch((e) => e.message));
  assert.equal(early, 'bridge not ready');

  await fromHost({ type: 'host-mount', file_path: '@home/a.bin' });
  await plugin.waitForFunction(() => typeof globalThis.call === 'function');
  assert.equal(await inFrame(() => document.body.textContent), 'mounted @home/a.bin light');
  // Not awaited in the frame: the call stays pending.
  await inFrame(() => void globalThis.call('files.read', { path: 'a.bin' }));
  const request = await next('request');
  assert.match(request.call_id, /^[0-9A-HJKMNP-TV-Z]{26}$/);
  assert.deepEqual(
    { ...request, call_id: undefined },
    {
      type: 'request',
      call_id: undefined,
      operation: 'files.read',
      payload: { path: 'a.bin' },
      schema: 'zar.browser-bridge/v1',
      bridge_major: 1,
      ...session,
    },
  );

  await hello();
  await plugin.waitForFunction(() => globalThis.outcomes.length === 1);
  assert.deepEqual(await inFrame(() => globalThis.outcomes), [
    { operation: 'files.read', error: 'The selected file changed.' },
  ]);
  assert.equal(await inFrame(() => globalThis.disposed), 1);
});

test('responses settle calls: without output with {}, problems with their detail', async () => {
  await hello();
  await fromHost({ type: 'host-mount' });
  await plugin.waitForFunction(() => globalThis.outcomes?.length === 0);
  for (const operation of ['a.none', 'a.some', 'a.problem', 'a.bare']) {
    await inFrame((op) => void globalThis.call(op), operation);
  }
  const ids = [];
  for (let i = 0; i < 4; i++) ids.push((await next('request')).call_id);
  // Call ids count up from 1 per page, across mounts: one call came before these.
  assert.deepEqual(ids, ['2', '3', '4', '5'].map((d) => d.padStart(26, '0')));

  // A response under a stale nonce is ignored; the call stays pending.
  await fromHost({ type: 'response', call_id: ids[0], output: { stale: true }, nonce: 'y'.repeat(24) });
  await fromHost({ type: 'response', call_id: ids[0], payload: {} });
  await fromHost({ type: 'response', call_id: ids[1], payload: {}, output: { size: 3 } });
  await fromHost({
    type: 'problem',
    call_id: ids[2],
    code: 'plugin.timeout',
    title: 'Deadline',
    detail: 'took too long',
    retryable: true,
  });
  await fromHost({ type: 'problem', call_id: ids[3], code: 'plugin.internal' });
  await plugin.waitForFunction(() => globalThis.outcomes.length === 4);
  assert.deepEqual(await inFrame(() => globalThis.outcomes), [
    { operation: 'a.none', output: {} },
    { operation: 'a.some', output: { size: 3 } },
    { operation: 'a.problem', error: 'took too long' },
    { operation: 'a.bare', error: 'plugin.internal' },
  ]);
});

test('theme messages set the colour scheme and reach the plugin', async () => {
  for (const [theme, want] of [['dark', 'dark'], ['system', 'light'], ['dark', 'dark']]) {
    await fromHost({ type: 'theme', theme });
    await plugin.waitForFunction((w) => document.documentElement.getAttribute('data-zar-color-scheme') === w, want);
  }
  assert.deepEqual(await inFrame(() => globalThis.themes), ['dark', 'light', 'dark']);
  const body = await inFrame(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(body, 'rgb(26, 27, 30)', 'the shared stylesheet gives the dark body colour');
});

test('a mount fails on the page when the entry has no mount()', async () => {
  await hello();
  await asset('browser/index.js', 'export const nothing = 1;');
  await fromHost({ type: 'host-mount' });
  await plugin.waitForFunction(() => document.body.textContent === 'plugin entry missing mount()');
  await fromHost({ type: 'host-mount', entry: 'browser/never-sent.js' });
  await plugin.waitForFunction(() => document.body.textContent === 'plugin entry not loaded: browser/never-sent.js');
});

test('the occupancy theme script follows theme messages from any sender', async () => {
  const runtime = await browser.newPage();
  watchProblems(runtime, problems);
  await runtime.goto(base + '/occupancy');
  assert.equal(await runtime.evaluate(() => window.__zarOccupancyTheme.colorScheme), 'light');
  await runtime.evaluate(() => {
    window.seen = [];
    window.__zarOccupancyTheme.onThemeChange(() => {
      throw new Error('a failing listener');
    });
    window.__zarOccupancyTheme.onThemeChange((s) => window.seen.push(s));
    window.postMessage({ type: 'theme', theme: 'dark' }, '*');
    window.postMessage({ schema: 'zar.occupancy.theme/v1', type: 'theme', theme: 'dark' }, '*');
  });
  await runtime.waitForFunction(() => window.__zarOccupancyTheme.colorScheme === 'dark');
  assert.equal(await runtime.evaluate(() => document.documentElement.getAttribute('data-zar-color-scheme')), 'dark');
  assert.deepEqual(await runtime.evaluate(() => window.seen), ['dark']);
  assert.equal(await runtime.evaluate(() => document.querySelectorAll('link[data-zar-plugin-chrome]').length), 1);
  await runtime.close();
});

test('no page reported a problem', () => {
  // Chromium does not know navigate-to yet and says so; the policy keeps it for the
  // browsers that do.
  const unknownDirective = "Unrecognized Content-Security-Policy directive 'navigate-to'";
  assert.deepEqual(problems.filter((p) => !p.startsWith(unknownDirective)), []);
});
