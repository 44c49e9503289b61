// The data scopes of a UI extension as browser tabs use them, in headless Chromium
// against `zar serve`: two tabs that read the same version cannot both write, a page of
// another origin is refused, and fetch refusals reach the page as plain text; and an
// extension's module, its imports, style and WebAssembly loaded under "nosniff", from
// its folder and from a development link.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { Buffer } from 'node:buffer';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, serve, tempProject, until, zar } from './harness.mjs';

needChromium();

let root, server, browser;

before(async () => {
  root = tempProject('zar-ui-ext-');
  zar(root, ['init']);
  const ext = join(root, '_zar', 'extensions', 'notes');
  mkdirSync(ext, { recursive: true });
  writeFileSync(
    join(ext, 'manifest.json'),
    JSON.stringify({
      schema: 'zar.extension.manifest/v1',
      id: 'notes',
      name: 'Notes',
      version: '1.0',
      main: 'main.js',
      state_schema: 2,
      network_origins: ['https://feeds.example'],
    }),
  );
  writeFileSync(join(ext, 'main.js'), 'export default 1;\n');
  mkdirSync(join(root, '.zevarizov', 'extensions'), { recursive: true });
  writeFileSync(
    join(root, '.zevarizov', 'extensions', 'registry.json'),
    JSON.stringify({ schema: 'zar.extension.registry/v1', extensions: [{ id: 'notes', enabled: true }] }),
  );
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

// A request made by the page itself, so the browser adds its own Origin and headers.
function call(page, method, path, body) {
  return page.evaluate(
    async ([method, path, body]) => {
      const res = await fetch(path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
    },
    [method, path, body],
  );
}

test('two tabs cannot both replace the version they read', async () => {
  const a = await browser.newPage();
  const b = await browser.newPage();
  await a.goto(server.base + '/');
  await b.goto(server.base + '/');
  const path = '/api/v1/extensions/notes/data/state';

  const first = JSON.parse((await call(a, 'GET', path)).text);
  assert.deepEqual(first, { schema: 'zar.extension.data/v1', scope: 'state', schemaVersion: 2, value: null, version: '' });
  const seen = JSON.parse((await call(b, 'GET', path)).text);

  const wrote = await call(a, 'PUT', path, { schemaVersion: 2, value: { tab: 'a' }, expectedVersion: first.version });
  assert.equal(wrote.status, 200, wrote.text);
  const lost = await call(b, 'PUT', path, { schemaVersion: 2, value: { tab: 'b' }, expectedVersion: seen.version });
  assert.equal(lost.status, 409);
  assert.deepEqual(JSON.parse(lost.text), {
    schema: 'zar.extension.http.error/v1',
    code: 'Conflict',
    detail: 'extension data changed; read it again',
  });
  // Read again, the second tab may write.
  const now = JSON.parse((await call(b, 'GET', path)).text);
  assert.deepEqual(now.value, { tab: 'a' });
  assert.equal(now.version, JSON.parse(wrote.text).version);
  const retried = await call(b, 'PUT', path, { schemaVersion: 2, value: { tab: 'b' }, expectedVersion: now.version });
  assert.equal(retried.status, 200, retried.text);

  const stale = await call(a, 'PUT', path, { schemaVersion: 1, value: 1, expectedVersion: '' });
  assert.equal(stale.status, 409);
  assert.equal(JSON.parse(stale.text).detail, 'extension data schema does not match the enabled release');
  await a.close();
  await b.close();
});

test('a page of another origin cannot write, and fetch refusals are plain text', async () => {
  // A page of another origin, served by this test.
  const foreign = createServer((req, res) => res.end('<!doctype html><title>elsewhere</title>'));
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  // A form-like post needs no preflight, so the browser sends it; the server must refuse it.
  const target = server.base + '/api/v1/extensions/notes/network/file';
  await page.evaluate(
    (target) => fetch(target, { method: 'POST', mode: 'no-cors', body: '{"url":"https://feeds.example/a","path":"x.bin"}' }),
    target,
  );
  foreign.close();

  await page.goto(server.base + '/');
  const ungranted = await call(page, 'POST', '/api/v1/extensions/notes/network/bytes', { url: 'https://feeds.example/a' });
  assert.equal(ungranted.status, 400);
  assert.equal(ungranted.type, 'text/plain; charset=utf-8');
  assert.match(ungranted.text, /feeds\.example/);
  const token = await call(page, 'POST', '/api/v1/extensions/notes/network/bytes', { url: 'https://feeds.example/?Token=1' });
  assert.equal(token.text, 'URL query parameter "Token" is not supported for public fetches\n');
  const saved = await call(page, 'POST', '/api/v1/extensions/notes/network/file', { url: 'https://feeds.example/a', path: 'y.bin' });
  assert.equal(saved.status, 200);
  assert.equal(saved.type, 'application/x-ndjson; charset=utf-8');
  const lines = saved.text.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines[0], { id: '', phase: 'connecting', received: 0 });
  assert.equal(lines.at(-1).phase, 'failed');

  // The write guard logs every request it let through: the page's own save, never the
  // foreign one that came before it.
  const log = join(root, '.zevarizov', 'log', 'zar.log');
  const writes = () => (existsSync(log) ? readFileSync(log, 'utf8') : '').split('\n').filter((l) => l.includes('path=/api/v1/extensions/notes/network/file'));
  await until(() => writes().length >= 1, 20000);
  assert.equal(writes().length, 1, writes().join('\n'));
  assert.equal(existsSync(join(root, 'x.bin')), false);

  const cleared = await call(page, 'DELETE', '/api/v1/extensions/notes/data/cache');
  assert.equal(cleared.status, 204);
  await page.close();
});

// A module that imports a helper, loads its style sheet and instantiates its
// WebAssembly, then says where it came from in the page and on the console.
function writeModuleFiles(dir, id) {
  mkdirSync(join(dir, 'lib'), { recursive: true });
  writeFileSync(
    join(dir, 'manifest.json'),
    JSON.stringify({ schema: 'zar.extension.manifest/v1', id, name: id, version: '1.0', main: 'main.mjs' }),
  );
  writeFileSync(join(dir, 'index.html'), '<!doctype html><title>module</title><body></body>\n');
  writeFileSync(
    join(dir, 'main.mjs'),
    `import { render } from './lib/view.js';
const link = document.createElement('link');
link.rel = 'stylesheet';
link.href = new URL('./app.css', import.meta.url);
await new Promise((ok, fail) => { link.onload = ok; link.onerror = () => fail(new Error('style refused')); document.head.append(link); });
const { instance } = await WebAssembly.instantiateStreaming(fetch(new URL('./lib/core.wasm', import.meta.url)));
render(import.meta.url, instance.exports.answer());
console.log('loaded ' + import.meta.url);
`,
  );
  writeFileSync(
    join(dir, 'lib', 'view.js'),
    `export function render(from, n) {
  const p = document.createElement('p');
  p.className = 'out';
  p.dataset.from = from;
  p.textContent = 'answer ' + n;
  document.body.append(p);
}
`,
  );
  writeFileSync(join(dir, 'app.css'), '.out { color: rgb(1, 2, 3); }\n');
  // (module (func (export "answer") (result i32) i32.const 42))
  writeFileSync(
    join(dir, 'lib', 'core.wasm'),
    Buffer.from('0061736d010000000105016000017f03020100070a0106616e737765720000' + '0a06010400412a0b', 'hex'),
  );
}

test('an extension module loads its imports, style and WebAssembly, installed and linked', async () => {
  writeModuleFiles(join(root, '_zar', 'extensions', 'notes'), 'notes');
  const draft = tempProject('zar-ui-draft-');
  writeModuleFiles(draft, 'draft');
  zar(root, ['extension', 'dev', 'attach', draft]);

  const page = await browser.newPage();
  const logs = [];
  const problems = [];
  page.on('console', (m) => (m.type() === 'error' ? problems : logs).push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(server.base + '/runtime/extensions/notes/index.html');

  const loaded = await page.evaluate(async (url) => {
    await import(url);
    const p = document.querySelector('.out');
    return { text: p.textContent, color: getComputedStyle(p).color, from: p.dataset.from };
  }, '/runtime/extensions/notes/main.mjs');
  assert.deepEqual(loaded, {
    text: 'answer 42',
    color: 'rgb(1, 2, 3)',
    from: server.base + '/runtime/extensions/notes/main.mjs',
  });

  // The same page loads the linked copy from its revision's address.
  let revision = '';
  await until(async () => {
    const dev = JSON.parse((await call(page, 'GET', '/api/v1/extensions/development')).text);
    revision = dev.extensions.find((e) => e.id === 'draft')?.development?.revision ?? '';
    return revision !== '';
  }, 20000);
  const devURL = `/runtime/extensions/draft/__dev/${revision}/main.mjs`;
  const linked = await page.evaluate(async (url) => {
    await import(url);
    const all = document.querySelectorAll('.out');
    return { count: all.length, from: all[1].dataset.from, text: all[1].textContent, color: getComputedStyle(all[1]).color };
  }, devURL);
  assert.deepEqual(linked, { count: 2, from: server.base + devURL, text: 'answer 42', color: 'rgb(1, 2, 3)' });
  const dev = await call(page, 'GET', devURL);
  assert.equal(dev.status, 200);

  assert.deepEqual(problems, []);
  assert.deepEqual(logs, ['loaded ' + server.base + '/runtime/extensions/notes/main.mjs', 'loaded ' + server.base + devURL]);
  await page.close();
  zar(root, ['extension', 'dev', 'detach', 'draft']);
  removeTree(draft);
});
