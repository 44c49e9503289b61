// The web collections screen in headless Chromium against `zar serve`, as a person
// uses it: the definitions listed (a broken one with its error), one opened and
// validated, a run started once its origin is allowed and followed to its result, the
// schedule enabled, paused, resumed and removed. The source names a loopback address,
// which the server's guarded fetcher refuses, so the run ends with that source failing
// and its message shown. A definition whose origins changed after the page showed them
// is refused until they are allowed again. A third journey runs against the test-only
// build of the program whose dial seam lets a loopback HTTPS peer stand in for a public
// host, and follows a run to its records. Screenshots at 1280 and 390 px go to
// ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { execSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, repo, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
const definition = (url) =>
  JSON.stringify({
    schema: 'zar.grab/v1',
    name: 'News',
    schedule: { interval: '5m' },
    sources: [{ id: 'news', url, type: 'rss', output: { path: 'feeds/news.json', format: 'json', changes: 'feeds/news-changes.jsonl' } }],
  });
let root, server, browser;

before(async () => {
  root = tempProject('zar-ui-grab-');
  zar(root, ['init']);
  mkdirSync(join(root, '_zizozaz', 'collections'), { recursive: true });
  writeFileSync(join(root, '_zizozaz', 'collections', 'news.zizozaz'), definition('https://127.0.0.1/feed.xml'));
  writeFileSync(join(root, '_zizozaz', 'collections', 'broken.zizozaz'), JSON.stringify({ schema: 'other', name: 'Broken', sources: [] }));
  zar(root, ['scan']);
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

test('a collection is validated, run with its origin allowed, and scheduled', async () => {
  const problems = [];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);
  await page.goto(server.base + '/#/collections');
  const listing = page.locator('.collection-list');
  await listing.getByText(/^Broken: schema/).waitFor();
  await listing.getByRole('link', { name: 'News' }).click();

  const panel = page.getByRole('region', { name: 'Collection News' });
  const address = panel.getByLabel('Address');
  await until(async () => (await address.inputValue()) === 'https://127.0.0.1/feed.xml', 30000);
  await panel.getByRole('button', { name: 'Validate' }).click();
  await panel.getByText('Valid: News, 1 source.').waitFor();
  // A refusal stands at the field it names.
  await address.fill('http://127.0.0.1/feed.xml');
  await panel.getByRole('button', { name: 'Validate' }).click();
  await panel
    .locator('label.field', { hasText: 'Address' })
    .getByRole('alert')
    .filter({ hasText: /^sources\[0\]\.url: must be an absolute HTTPS URL/ })
    .waitFor();
  await panel.getByLabel('Name').fill('');
  await panel.getByRole('button', { name: 'Validate' }).click();
  await panel.locator('label.field', { hasText: 'Name' }).getByRole('alert').filter({ hasText: /^name: required/ }).waitFor();
  await panel.getByLabel('Name').fill('News');
  await address.fill('https://127.0.0.1/feed.xml');
  await panel.getByRole('button', { name: 'Validate' }).click();
  await panel.getByText('Valid: News, 1 source.').waitFor();
  assert.equal(await panel.getByRole('alert').count(), 0);

  // Nothing runs before the origin is allowed.
  await panel.getByRole('listitem').filter({ hasText: 'https://127.0.0.1' }).waitFor();
  const runNow = panel.getByRole('button', { name: 'Run now' });
  assert.equal(await runNow.isDisabled(), true);
  await panel.getByLabel('I allow fetching from this origin').check();
  await runNow.click();
  const result = panel.getByRole('region', { name: 'Run' });
  await result.getByRole('heading', { name: 'Run failed' }).waitFor({ timeout: 60000 });
  const row = result.getByRole('row').filter({ hasText: 'news' });
  assert.match(await row.innerText(), /failed/);
  assert.match(await row.innerText(), /prohibited address/);
  await panel.getByRole('region', { name: 'Runs' }).getByText(/failed/).first().waitFor();

  await panel.getByRole('button', { name: 'Enable schedule' }).click();
  const schedule = panel.getByLabel('Schedule', { exact: true });
  await schedule.filter({ hasText: 'every 5m, next run' }).waitFor();
  await screenshots(page, out, 'collections', () => schedule.waitFor());
  await panel.getByRole('button', { name: 'Pause schedule' }).click();
  await schedule.filter({ hasText: 'every 5m, paused' }).waitFor();
  await panel.getByRole('button', { name: 'Resume schedule' }).click();
  await schedule.filter({ hasText: 'every 5m, next run' }).waitFor();
  await panel.getByRole('button', { name: 'Remove schedule' }).click();
  await schedule.filter({ hasText: 'every 5m, not enabled' }).waitFor();
  assert.deepEqual(
    problems.filter((p) => !/status of 4\d\d/.test(p)),
    [],
  );
  await page.close();
});

test('a run whose origins changed since they were allowed is refused in words', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // The definition's own page leads to its collection.
  await page.goto(server.base + '/#/file/%40home/_zizozaz/collections/news.zizozaz');
  await page.getByRole('link', { name: 'Open collection' }).click();
  const panel = page.getByRole('region', { name: 'Collection News' });
  const address = panel.getByLabel('Address');
  await until(async () => (await address.inputValue()) === 'https://127.0.0.1/feed.xml', 30000);
  writeFileSync(join(root, '_zizozaz', 'collections', 'news.zizozaz'), definition('https://127.0.0.2/feed.xml'));
  await panel.getByLabel('I allow fetching from this origin').check();
  await panel.getByRole('button', { name: 'Run now' }).click();
  const refusal = panel.getByRole('alert').filter({ hasText: 'The run did not start' });
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /origins changed after confirmation/);
  await screenshots(page, out, 'collections-refused', () => refusal.waitFor());
  await page.close();
});

// A run that reaches its source: the program built with the client's dial seam stands
// an HTTPS server on 127.0.0.1 in for the public host feeds.test, trusting a CA this
// test makes. The source waits at a gate file, so the page shows the run at its source
// before the test lets the answer go.
test('a run reaches its source, shows its progress and records, and links the written files', async (t) => {
  const seamed = process.env.ZAR_SEAMED_BIN;
  if (!seamed) return t.skip('ZAR_SEAMED_BIN names no seamed build of the program');
  const peerDir = tempProject('zar-ui-grab-peer-');
  const proj = tempProject('zar-ui-grab-run-');
  let peer, seamedServer;
  try {
    const sh = (cmd) => execSync(cmd, { cwd: peerDir, stdio: 'ignore' });
    const ec = '-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';
    writeFileSync(join(peerDir, 'leaf.ext'), 'subjectAltName=DNS:feeds.test\nbasicConstraints=CA:FALSE\n');
    sh(`openssl req -x509 ${ec} -days 1 -subj /CN=zar-ui-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem`);
    sh(`openssl req ${ec} -subj /CN=feeds.test -keyout key.pem -out leaf.csr`);
    sh('openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext -out cert.pem');
    mkdirSync(join(peerDir, 'www'));
    writeFileSync(join(peerDir, 'log.jsonl'), '');
    copyFileSync(join(repo, 'tests/fixtures/feeds/libxml-rss-perl/2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml'), join(peerDir, 'www', 'feed.xml'));
    peer = spawn('/usr/bin/python3', [join(repo, 'tests/zizozaz/collection_server.py'), 'cert.pem', 'key.pem', 'log.jsonl', 'www'], { cwd: peerDir, stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await new Promise((resolve, reject) => {
      let text = '';
      peer.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(Number(text.split('\n')[0]));
      });
      peer.once('exit', () => reject(new Error('collection_server.py ended before it listened')));
    });

    zar(proj, ['init']);
    mkdirSync(join(proj, '_zizozaz', 'collections'), { recursive: true });
    writeFileSync(join(proj, '_zizozaz', 'collections', 'news.zizozaz'), definition('https://feeds.test/gate/go/feed.xml'));
    zar(proj, ['scan']);
    seamedServer = await serve(proj, { bin: seamed, env: { ZAR_TEST_PUBLIC_HOSTS: `feeds.test=127.0.0.1:${port}`, ZAR_TEST_CA_FILE: join(peerDir, 'ca.pem') } });

    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(seamedServer.base + '/#/collections');
    await page.locator('.collection-list').getByRole('link', { name: 'News' }).click();
    const panel = page.getByRole('region', { name: 'Collection News' });
    await panel.getByLabel('I allow fetching from this origin').check();
    await panel.getByRole('button', { name: 'Run now' }).click();
    const result = panel.getByRole('region', { name: 'Run', exact: true });
    // Held at the gate: the run stands at its one source.
    await result.getByRole('heading', { name: /^Running: source 1 of 1 \(news, / }).waitFor({ timeout: 60000 });
    writeFileSync(join(peerDir, 'go'), '');
    await result.getByRole('heading', { name: 'Run complete' }).waitFor({ timeout: 60000 });
    const row = result.getByRole('row').filter({ hasText: 'news' });
    const cells = await row.getByRole('cell').allInnerTexts();
    assert.deepEqual(cells.slice(0, 6), ['news', 'complete', '4', '4', '0', '0']);
    await screenshots(page, out, 'collections-run', () => row.waitFor());

    // The written records open as a file of the project.
    await row.getByRole('link', { name: 'feeds/news.json' }).click();
    const editor = page.locator('textarea');
    await until(async () => (await editor.inputValue().catch(() => '')).includes('Joe Bob Goes to the Drive-In'), 30000);
    assert.equal(await editor.inputValue(), readFileSync(join(proj, 'feeds', 'news.json'), 'utf8'));
    await page.goBack();
    await panel.getByRole('region', { name: 'Runs' }).getByText(/complete/).first().waitFor();
    await page.close();
  } finally {
    await seamedServer?.stop();
    peer?.kill();
    removeTree(proj);
    removeTree(peerDir);
  }
});
