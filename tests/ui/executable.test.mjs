// A launch session as the browser player runs it, in headless Chromium against
// `zar serve`: the page creates a session, fetches the bundle with fetch, reads its
// prefix with DataView, draws a 256 by 256 canvas and posts canvas.toBlob's JPEG as the
// multipart field "image" with the poster claim beside it, so the poster road meets a
// browser's own JPEG and form encoding. The thumbnail row is then read with sqlite3, and
// the bundle the page received is read by the independent bundle reader. The page is the
// interface at `/`, whose listing asks for the same file's thumbnail meanwhile.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, repo, serve, tempProject, zar } from './harness.mjs';

needChromium();

const program = 'ZAR-TEST-PREVIEW\n0 a program the player runs';
let root, out, server, browser;

before(async () => {
  root = tempProject('zar-ui-exec-');
  out = tempProject('zar-ui-exec-out-');
  zar(root, ['init']);
  writeFileSync(join(root, 'g.tprev'), program);
  zar(root, ['scan']);
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
  if (out) removeTree(out);
});

test('the player page fetches its bundle and posts a captured poster', async () => {
  const page = await browser.newPage();
  // The interface itself: its listing asks for the file's thumbnail while the poster road
  // runs, and a text card drawn meanwhile must not replace the captured poster.
  const listed = page.waitForResponse((res) => /\/api\/v1\/thumb\/[^?]*g\.tprev/.test(res.url()), { timeout: 120000 });
  await page.goto(server.base + '/');
  const sha = createHash('sha256').update(program).digest('hex');
  const got = await page.evaluate(async (sha) => {
    const made = await fetch('/api/v1/executable/sessions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: 'g.tprev', profileId: 'test-launch', sourceRevision: sha, artifactsRevision: 'opaque:test-launch' }),
    });
    const tokens = await made.json();
    const res = await fetch(`/api/v1/executable/sessions/${tokens.id}/bundle`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ claim: tokens.bundleClaim }),
    });
    const bytes = new Uint8Array(await res.arrayBuffer());
    const view = new DataView(bytes.buffer);
    const magic = String.fromCharCode(...bytes.slice(0, 7));
    const headerLength = view.getUint32(8, true);
    const payloadLength = view.getUint32(12, true);
    const header = JSON.parse(new TextDecoder().decode(bytes.slice(24, 24 + headerLength)));

    const canvas = document.createElement('canvas');
    canvas.width = 256;
    canvas.height = 256;
    const g = canvas.getContext('2d');
    g.fillStyle = '#204080';
    g.fillRect(0, 0, 256, 256);
    g.fillStyle = '#f0c020';
    g.fillRect(64, 64, 128, 128);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9));
    const form = new FormData();
    form.append('claim', tokens.posterClaim);
    form.append('image', blob, 'poster.jpg');
    const posted = await fetch(`/api/v1/executable/sessions/${tokens.id}/poster`, { method: 'POST', body: form });
    const again = await fetch(`/api/v1/executable/sessions/${tokens.id}/poster`, { method: 'POST', body: form });
    return {
      created: made.status,
      status: res.status,
      type: res.headers.get('content-type'),
      cache: res.headers.get('cache-control'),
      length: bytes.length,
      magic,
      version: bytes[7],
      headerLength,
      payloadLength,
      header,
      bundle: Array.from(bytes),
      jpeg: blob.size,
      posted: posted.status,
      again: again.status,
      againText: await again.text(),
    };
  }, sha);

  assert.equal(got.created, 200);
  assert.equal(got.status, 200);
  assert.equal(got.type, 'application/vnd.zar.executable-launch-bundle.v1');
  assert.equal(got.cache, 'no-store');
  assert.equal(got.magic, 'ZYRBNDL');
  assert.equal(got.version, 1);
  assert.equal(got.length, 24 + got.headerLength + got.payloadLength);
  assert.equal(got.header.provider, 'test-preview');
  assert.equal(got.header.sourceSha256, sha);
  assert.ok(got.jpeg > 0 && got.jpeg <= 131072, `jpeg of ${got.jpeg} bytes`);
  assert.equal(got.posted, 204);
  assert.equal(got.again, 409);
  assert.equal(got.againText, 'executable poster claim already used\n');

  // The bundle as the page received it, read by the independent reader.
  const file = join(out, 'bundle.bin');
  writeFileSync(file, Buffer.from(got.bundle));
  const read = spawnSync('python3', [join(repo, 'tests', 'executable', 'bundle_reader.py'), file, join(root, 'g.tprev')], {
    encoding: 'utf8',
  });
  assert.equal(read.status, 0, read.stdout + read.stderr);
  assert.match(read.stdout, /"roles":\[\{"role":"test-sentinel"/);

  // The browser's JPEG is the file's thumbnail, under a generator of browser capture,
  // once the listing's own thumbnail request has been answered too.
  await listed;
  const rows = spawnSync('sqlite3', [join(root, '.zevarizov', 'db', 'thumbs.sqlite'), 'select path, edge, generator from thumbs'], {
    encoding: 'utf8',
  });
  assert.equal(rows.status, 0, rows.stderr);
  assert.match(rows.stdout, /^(@home\/)?g\.tprev\|256\|executable-poster:.*;be=browser-capture;/m);
  await page.close();
});
