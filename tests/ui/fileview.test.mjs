// The file page in headless Chromium against `zar serve` on a temporary project with
// sign-in on: every file downloads whole and opens on its own, PDFs and HTML pages are
// framed under the server's policy, recordings get the player the browser plays,
// Markdown links lead into the interface, and leaving typed work asks first.
// Screenshots go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, serve, signIn, tempProject, until, watchProblems, zar } from './harness.mjs';
import { png, wav } from './fixtures.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser, context, page;
const problems = [];
// Every prompt the page raised, and how the next one is answered.
const prompts = [];
let answer = 'dismiss';



// A one-page PDF of a blue square, with a correct cross-reference table.
function pdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>',
    '<< /Length 28 >>\nstream\n0 0 1 rg 20 20 160 160 re f\nendstream',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const sha = (b) => createHash('sha256').update(b).digest('hex');
const small = gzipSync(randomBytes(300_000));
const big = randomBytes(3_000_000);

before(async () => {
  root = tempProject('zar-ui-files-');
  mkdirSync(join(root, 'files'));
  writeFileSync(join(root, 'files', 'small.gz'), small);
  writeFileSync(join(root, 'files', 'big.bin'), big);
  writeFileSync(join(root, 'files', 'doc.pdf'), pdf());
  mkdirSync(join(root, 'site'));
  writeFileSync(join(root, 'site', 'page.html'), '<!doctype html><title>Page</title><h1>A framed page</h1><p id="s">no script ran</p><img src="ramp.png" alt="ramp"><script src="run.js"></script>\n');
  writeFileSync(join(root, 'site', 'run.js'), "document.getElementById('s').textContent = 'the script ran';\n");
  writeFileSync(join(root, 'site', 'ramp.png'), png());
  writeFileSync(join(root, 'tone.wav'), wav());
  mkdirSync(join(root, 'docs', 'pics'), { recursive: true });
  writeFileSync(join(root, 'docs', 'pics', 'ramp.png'), png());
  const filler = Array.from({ length: 80 }, (_, i) => `Paragraph ${i} of the guide.`).join('\n\n');
  writeFileSync(
    join(root, 'docs', 'guide.md'),
    `# Guide\n\n[Jump to the end](#the-end) · [Other page](other.md) · [Pictures](pics) · [Web](https://example.org/)\n\n![ramp](pics/ramp.png)\n\n${filler}\n\n## The end\n\nBye.\n`,
  );
  writeFileSync(join(root, 'docs', 'other.md'), '# Other page\n\n[Back to the guide](./guide.md)\n');
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'hello.txt'), 'hello\n');
  writeFileSync(join(root, 'notes', 'target.txt'), 'linked to\n');
  writeFileSync(join(root, 'notes', 'shopping.note'), '{"title":"Untitled","body":""}\n');
  zar(root, ['init']);
  zar(root, ['convert', 'tone.wav', 'tone.ogg']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['scan']);
  zar(root, ['link', 'notes/target.txt', 'notes/to-target']);
  server = await serve(root);
  const session = await signIn(server.base, 'admin', 'correct horse');
  const [name, value] = session.split('=');

  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  await context.addCookies([{ name, value, url: server.base }]);
  page = await newPage();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

async function newPage() {
  const p = await context.newPage();
  watchProblems(p, problems);
  p.on('dialog', async (d) => {
    prompts.push({ type: d.type(), message: d.message() });
    await (answer === 'accept' ? d.accept() : d.dismiss());
  });
  return p;
}

const open = (path) => page.goto(`${server.base}/#/file/${encodeURIComponent('@home/' + path).replace(/%2F/g, '/')}`);
const toolbar = () => page.locator('section.file > .toolbar');

test('a binary file downloads whole, and opens in a tab of its own when one window holds it', async () => {
  // Past the route's default window of 256 KiB, and past its read limit of 2 MiB.
  for (const [name, bytes, opens] of [
    ['small.gz', small, true],
    ['big.bin', big, false],
  ]) {
    await open('files/' + name);
    await page.getByText('No preview for this file.').waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), toolbar().getByRole('link', { name: 'Download' }).click()]);
    assert.equal(download.suggestedFilename(), name);
    const got = readFileSync(await download.path());
    assert.equal(got.length, bytes.length, name);
    assert.equal(sha(got), sha(bytes), name);

    if (!opens) {
      assert.ok(await toolbar().getByRole('button', { name: 'Open original' }).isDisabled(), name);
      continue;
    }
    const original = toolbar().getByRole('link', { name: 'Open original' });
    assert.equal(await original.getAttribute('target'), '_blank');
    assert.match(await original.getAttribute('rel'), /noopener/);
    const href = await original.getAttribute('href');
    assert.match(href, /^\/api\/v1\/content\/%40home\/files\/small\.gz/);
    const digest = await page.evaluate(async (u) => {
      const b = await (await fetch(u)).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))].map((x) => x.toString(16).padStart(2, '0')).join('');
    }, href);
    assert.equal(digest, sha(bytes));
  }
});

test('a PDF is shown from the content route, its first page standing in until the viewer has it', async () => {
  // The PDF is held back until the stand-in has been seen.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/v1/content/**/doc.pdf*', async (route) => {
    await held;
    await route.continue();
  });
  try {
    await open('files/doc.pdf');
    const stand = page.getByRole('img', { name: 'First page of doc.pdf' });
    await stand.waitFor();
    assert.match(await stand.getAttribute('src'), /^\/api\/v1\/thumb\/%40home\/files\/doc\.pdf/);
    const viewer = await page.evaluate(() => navigator.pdfViewerEnabled);
    const frame = page.locator('iframe[title="PDF doc.pdf"]');
    if (viewer) {
      assert.equal(await frame.getAttribute('src'), '/api/v1/content/%40home/files/doc.pdf?length=33554432');
      const answered = page.waitForResponse((r) => r.url().includes('/doc.pdf?length='));
      release();
      const res = await answered;
      assert.equal(res.status(), 200);
      assert.equal(res.headers()['content-type'], 'application/pdf');
      assert.equal(res.headers()['x-frame-options'], 'SAMEORIGIN');
      await stand.waitFor({ state: 'detached' });
      await page.screenshot({ path: join(out, 'file-pdf-1280.png') });
    } else {
      // No viewer (a headless browser): the first page stays, and the file is not
      // fetched into a frame that would only download it.
      release();
      assert.equal(await frame.count(), 0);
      await page.getByText('This browser shows no PDFs here').waitFor();
    }
  } finally {
    release();
    await page.unroute('**/api/v1/content/**/doc.pdf*');
  }
});

test('an HTML page is shown in a sandboxed frame and runs none of its scripts, in a tab of its own neither', async () => {
  await open('site/page.html');
  const frame = page.locator('iframe.htmlview');
  await frame.waitFor();
  const sandbox = await frame.getAttribute('sandbox');
  assert.doesNotMatch(sandbox, /allow-scripts/);
  // The frame keeps the page's origin for its pictures: the session's cookie goes along.
  await page.waitForFunction(() => {
    const d = document.querySelector('iframe.htmlview')?.contentDocument;
    return d?.querySelector('h1')?.textContent === 'A framed page' && (d.querySelector('img')?.naturalWidth ?? 0) > 0;
  });
  assert.equal(await page.evaluate(() => document.querySelector('iframe.htmlview').contentDocument.getElementById('s').textContent), 'no script ran');
  await page.screenshot({ path: join(out, 'file-html-1280.png') });
  // The editor still has the page's text.
  await page.getByRole('tab', { name: 'Edit' }).click();
  assert.match(await page.getByLabel('Text of page.html').inputValue(), /A framed page/);

  const [tab] = await Promise.all([context.waitForEvent('page'), toolbar().getByRole('link', { name: 'Open original' }).click()]);
  await tab.waitForLoadState();
  await tab.locator('h1', { hasText: 'A framed page' }).waitFor();
  assert.equal(await tab.locator('#s').textContent(), 'no script ran');
  await tab.close();
});

test('an Ogg recording written by the convert command gets a player, and plays', async () => {
  await open('tone.ogg');
  await page.locator('audio.player').waitFor();
  await page.waitForFunction(() => {
    const a = document.querySelector('audio');
    return a !== null && a.readyState >= 1 && Math.abs(a.duration - 0.25) < 0.05;
  });
});

test('Markdown links: an anchor scrolls, a relative link opens the file or folder, pictures load, the web opens apart', async () => {
  await open('docs/guide.md');
  const preview = page.locator('.zar-md');
  await preview.locator('h1', { hasText: 'Guide' }).waitFor();
  await page.waitForFunction(() => (document.querySelector('.zar-md img')?.naturalWidth ?? 0) > 0);
  const web = preview.getByRole('link', { name: 'Web' });
  assert.equal(await web.getAttribute('target'), '_blank');
  assert.match(await web.getAttribute('rel'), /noopener/);

  const address = page.url();
  const end = preview.locator('h2', { hasText: 'The end' });
  assert.ok(!(await end.evaluate((h) => h.getBoundingClientRect().top < innerHeight)), 'the heading starts out of sight');
  await preview.getByRole('link', { name: 'Jump to the end' }).click();
  await page.waitForFunction(() => {
    const top = document.querySelector('.zar-md h2')?.getBoundingClientRect().top ?? -1;
    return top >= 0 && top < innerHeight;
  });
  assert.equal(page.url(), address, 'the address still names the file');

  await preview.getByRole('link', { name: 'Other page' }).click();
  await page.locator('.zar-md h1', { hasText: 'Other page' }).waitFor();
  await page.locator('.zar-md').getByRole('link', { name: 'Back to the guide' }).click();
  await page.locator('.zar-md h1', { hasText: 'Guide' }).waitFor();
  await page.locator('.zar-md').getByRole('link', { name: 'Pictures' }).click();
  await page.locator('.rows .row .name', { hasText: /^ramp\.png$/ }).waitFor();
  assert.match(page.url(), /#\/browse\/%40home\/docs\/pics$/);
});


// Runs a leave and answers its prompt; gives the prompt.
async function prompted(leave, reply) {
  answer = reply;
  const asked = prompts.length;
  await leave();
  await until(() => prompts.length > asked);
  return prompts[asked];
}

// Leaves the screen four ways while typed work is on it: each asks, and staying keeps
// the work, the address and the history.
async function leaveAndStay(name, type, typed) {
  await page.goto(`${server.base}/#/browse/%40home/notes`);
  await page.locator('.rows .row .name', { hasText: name }).click();
  const address = page.url();
  await type();
  const stays = async (leave, kind) => {
    const p = await prompted(leave, 'dismiss');
    assert.equal(p.type, kind);
    await until(() => page.url() === address);
    assert.ok(await typed(), `the typed text is still there after a ${kind} that was refused`);
    return p;
  };
  const crumb = await stays(() => page.locator('.crumbs a', { hasText: 'notes' }).click(), 'confirm');
  assert.match(crumb.message, /unsaved changes/i);
  await stays(() => page.goBack(), 'confirm');
  await stays(() => page.goto(`${server.base}/#/file/%40home/notes/target.txt`), 'confirm');
  await stays(() => page.close({ runBeforeUnload: true }), 'beforeunload');
  assert.ok(!page.isClosed());
  // Back, agreed to, reaches the folder the file was opened from.
  await prompted(() => page.goBack(), 'accept');
  await page.locator('.rows .row .name', { hasText: 'hello.txt' }).waitFor();
  await page.goForward();
  await page.waitForURL(address);
}

test('typed text in the editor or a typed form is asked about before any leave, and kept when the user stays', async () => {
  await leaveAndStay(
    /^hello\.txt$/,
    async () => {
      await page.getByLabel('Text of hello.txt').click();
      await page.keyboard.type('my unsaved words ');
    },
    async () => (await page.getByLabel('Text of hello.txt').inputValue()).includes('my unsaved words'),
  );
  await page.getByLabel('Text of hello.txt').waitFor();
  assert.equal(readFileSync(join(root, 'notes', 'hello.txt'), 'utf8'), 'hello\n');

  await leaveAndStay(
    /^shopping\.note$/,
    async () => {
      await page.getByLabel('Title').click();
      await page.keyboard.type('Shopping ');
    },
    async () => (await page.getByLabel('Title').inputValue()).includes('Shopping'),
  );
  // Agreeing to leave goes, by the breadcrumb and by closing the tab.
  await page.getByLabel('Title').click();
  await page.keyboard.type('more ');
  await prompted(() => page.locator('.crumbs a', { hasText: 'notes' }).click(), 'accept');
  await page.locator('.rows .row .name', { hasText: 'hello.txt' }).waitFor();
  await page.goBack();
  await page.getByLabel('Title').click();
  await page.keyboard.type('again ');
  assert.equal((await prompted(() => page.close({ runBeforeUnload: true }), 'accept')).type, 'beforeunload');
  await until(() => page.isClosed());
  assert.match(readFileSync(join(root, 'notes', 'shopping.note'), 'utf8'), /"Untitled"/);
  page = await newPage();
});

test('a dialog holding typed text asks too, and is closed when the screen is left', async () => {
  await page.goto(`${server.base}/#/browse/%40home/notes`);
  await page.locator('.rows .row .name', { hasText: 'hello.txt' }).waitFor();
  await page.goto(`${server.base}/#/file/%40home/notes/to-target`);
  await page.getByRole('button', { name: 'Retarget' }).click();
  const target = page.getByRole('dialog').getByLabel('Target');
  await target.fill('@home/notes/hello.txt');
  await prompted(() => page.goBack(), 'dismiss');
  await until(async () => /to-target$/.test(page.url()));
  assert.equal(await target.inputValue(), '@home/notes/hello.txt');
  await prompted(() => page.goBack(), 'accept');
  await page.locator('.rows .row .name', { hasText: 'hello.txt' }).waitFor();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  // Nothing was retargeted by the dialog left behind.
  const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  const link = await (await fetch(server.base + '/api/v1/link-resolve/notes/to-target', { headers: { Cookie: cookie } })).json();
  assert.match(link.target, /target\.txt$/);
});

test('readable at 390 px; the pages broke no policy and threw nothing', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await open('files/small.gz');
  await toolbar().getByRole('link', { name: 'Download' }).waitFor();
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');
  await page.screenshot({ path: join(out, 'file-binary-390.png'), fullPage: true });
  // The framed page's script is refused by the sandbox, which is what is wanted; files
  // without a thumbnail answer 404 to it.
  const unexpected = problems.filter((p) => !/Blocked script execution in .*sandboxed/.test(p) && !/status of 404 .*\/api\/v1\/thumb\//.test(p));
  assert.deepEqual(unexpected, []);
});
