// The Overview, Scan and Config screens end to end: headless Chromium against
// `zar serve` on a small temporary project with sign-in on. The figures on screen are
// checked against the server's own answers; a second client changes the settings
// through the API to make a save stale. Screenshots at 1280 and 390 px go to
// ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, serve, signIn, tempProject, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser, page, cookie;
const problems = [];
const number = new Intl.NumberFormat('en-US');

// The second client: the HTTP API with its own session, as another browser would use it.
async function other(method, path, body, headers = {}) {
  const res = await fetch(server.base + path, { method, body, headers: { Cookie: cookie, Origin: server.base, ...headers } });
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${await res.clone().text()}`);
  return res;
}
const api = async (path) => (await other('GET', path)).json();

before(async () => {
  root = tempProject('zar-screens-');
  // Over a thousand files, so counts need their separator; one picture, so a format
  // row says "1 file".
  mkdirSync(join(root, 'bulk'));
  for (let i = 0; i < 1100; i++) writeFileSync(join(root, 'bulk', `n${i}.txt`), `note ${i}\n`);
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'old.md'), '# Old\n');
  writeFileSync(join(root, 'pic.png'), Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['scan']);
  // After the first scan: one file arrives and one changes, for the week's activity.
  writeFileSync(join(root, 'notes', 'arrived.md'), '# Arrived\n');
  writeFileSync(join(root, 'notes', 'old.md'), '# Old, changed\n');
  zar(root, ['scan']);
  server = await serve(root);
  const session = await signIn(server.base, 'admin', 'correct horse');
  cookie = session;

  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(page, problems);
  await page.goto(server.base + '/');
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill('correct horse');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.brand-name').getByText(/zar-screens-/).waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

const side = () => page.locator('.side');
const noSidewaysScroll = async () =>
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');

async function screenshots(name, ready) {
  await page.screenshot({ path: join(out, `${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await ready();
  await page.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });
  await noSidewaysScroll();
  await page.setViewportSize({ width: 1280, height: 800 });
}

test('the overview opens from the menu with the project figures and its charts', async () => {
  await side().getByRole('link', { name: 'Overview' }).click();
  assert.equal(new URL(page.url()).hash, '#/overview');
  const stats = await api('/api/v1/stats');
  assert.ok(stats.files > 1100, `files: ${stats.files}`);
  const totals = page.getByRole('group', { name: 'Totals' }).or(page.locator('dl[aria-label="Totals"]'));
  const total = (label) => totals.locator('div', { has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');
  await total('Files').getByText(number.format(stats.files), { exact: true }).waitFor();
  assert.equal(await total('Folders').textContent(), number.format(stats.directories));

  // The formats chart: one row per extension with its count and size, in the locale's
  // numbers and the singular for one.
  const formats = page.getByRole('figure', { name: 'Formats' });
  const chart = formats.getByRole('img', { name: 'Formats by number of files' });
  await chart.waitFor();
  const text = await chart.textContent();
  const txt = stats.extensions.find((e) => e.extension === '.txt');
  assert.match(text, new RegExp(`\\.txt${number.format(txt.files).replace(',', '\\,')} files · `));
  assert.match(text, /\.png1 file · /);
  assert.ok((await chart.locator('rect').count()) >= 3);
  await page.getByRole('button', { name: 'By size' }).click();
  await formats.getByRole('img', { name: 'Formats by size' }).waitFor();
  await page.getByRole('figure', { name: 'Kinds' }).getByRole('img', { name: 'Kinds by size' }).waitFor();

  // The week as the activity route counts it (files that come soon after the first
  // scan still belong to its import), and the change made after it.
  const activity = await api('/api/v1/activity');
  assert.equal(activity.changed, 1);
  const week = page.getByRole('figure', { name: 'Last 7 days' });
  const added = `${number.format(activity.added)} ${activity.added === 1 ? 'file' : 'files'} added`;
  await week.getByText(`${added}, 1 changed, ${number.format(activity.deleted)} deleted`).waitFor();
  // Every file was first seen today, more of them than the recent route's 100: today
  // is at least 100 and the days before are not known.
  const days = week.getByRole('img', { name: 'Files new to the index by day' });
  assert.equal(await days.locator('rect').count(), 7);
  assert.equal((await api('/api/v1/recent?limit=100')).length, 100);
  assert.deepEqual(await days.locator('text.value').allTextContents(), ['–', '–', '–', '–', '–', '–', '100+']);

  await screenshots('overview', () => chart.or(formats.getByRole('img')).first().waitFor());
  await week.getByRole('list', { name: 'Latest changes' }).getByRole('link', { name: 'old.md' }).click();
  await page.locator('.zar-md h1', { hasText: 'Old, changed' }).waitFor();
});

test('a scan started from the scan screen shows its progress, then its result', async () => {
  await side().getByRole('link', { name: 'Scan' }).click();
  assert.equal(new URL(page.url()).hash, '#/scan');
  const volumes = page.getByRole('table', { name: 'Volumes' });
  await volumes.getByRole('rowheader', { name: 'home (home)' }).waitFor();
  await page.getByRole('status').getByText(/The home volume was last scanned/).waitFor();

  // Enough new files that the scan has something to read.
  mkdirSync(join(root, 'more'));
  for (let i = 0; i < 2000; i++) writeFileSync(join(root, 'more', `m${i}.txt`), `more ${i}\n`);
  // Every text the status region shows, kept as it changes.
  await page.evaluate(() => {
    const region = document.querySelector('[role="status"][aria-live]');
    window.scanTexts = [region.textContent];
    new MutationObserver(() => window.scanTexts.push(region.textContent)).observe(region, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole('button', { name: 'Scan now' }).click();
  const result = page.getByLabel('Last scan');
  await result.getByText(/^Last scan finished/).waitFor({ timeout: 30000 });
  const seen = await page.evaluate(() => window.scanTexts);
  assert.ok(seen.some((t) => /^Scanning/.test(t)), `progress shown: ${JSON.stringify(seen.slice(0, 5))}`);

  const status = await api('/api/v1/scan');
  assert.equal(status.scanning, false);
  assert.ok(status.files > 3000, `files: ${status.files}`);
  await result.getByText(`${number.format(status.files)} files in ${number.format(status.directories)} folders`, { exact: false }).waitFor();
  // The volume row takes the new count once the scan is over.
  const [home] = await api('/api/v1/volumes');
  await volumes.getByRole('cell', { name: number.format(home.files), exact: true }).waitFor();
  await screenshots('scan', () => volumes.waitFor());
});

test('config saves under the version read; a stale save says so and reloads; leaving asks first', async () => {
  await side().getByRole('link', { name: 'Config' }).click();
  assert.equal(new URL(page.url()).hash, '#/config');
  const name = page.getByLabel('Project name');
  await name.fill('Renamed here');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note', { hasText: 'Settings saved.' }).waitFor();
  await page.locator('.brand-name', { hasText: 'Renamed here' }).waitFor();
  assert.match(readFileSync(join(root, '.zevarizov', 'config.toml'), 'utf8'), /name = "Renamed here"/);
  assert.equal((await api('/api/v1/project')).name, 'Renamed here');

  // A change held here asks before the address changes; staying keeps it.
  await name.fill('Mine');
  page.once('dialog', (d) => d.dismiss());
  await side().getByRole('link', { name: 'Overview' }).click();
  // A refused address is stepped back from, which the browser does after the click.
  await page.waitForFunction(() => location.hash === '#/config');
  assert.equal(await name.inputValue(), 'Mine');

  await other('PATCH', '/api/v1/project', JSON.stringify({ name: 'Theirs' }), { 'Content-Type': 'application/json' });
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('alert').getByText(/^Not saved: the settings were changed elsewhere/).waitFor();
  assert.equal((await api('/api/v1/project')).name, 'Theirs');
  await page.getByRole('alert').getByRole('button', { name: 'Reload' }).click();
  await page.waitForFunction(() => document.querySelector('input[name="name"]')?.value === 'Theirs');

  // A chord the server refuses is shown, not taken as saved.
  await page.getByLabel('Screenshot').fill('mod+');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('alert').getByText(/config: /).waitFor();
  await page.getByRole('button', { name: 'Undo changes' }).click();
  await page.getByRole('group', { name: 'Project facts' }).or(page.locator('dl[aria-label="Project facts"]')).getByText(root).first().waitFor();
  await screenshots('config', () => name.waitFor());
});

test('the screens broke no policy and threw nothing', async () => {
  // The first look before sign-in (401), the stale settings save (409) and the refused
  // chord (400) were refused on purpose, and the picture that is only a header has no
  // thumbnail for the home listing (404).
  const unexpected = problems.filter((p) => !/status of (400|401|409) /.test(p) && !/status of 404 .*\/api\/v1\/thumb\//.test(p));
  assert.deepEqual(unexpected, []);
});
