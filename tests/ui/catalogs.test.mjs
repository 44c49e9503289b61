// The research catalogues screen in headless Chromium against `zar serve`, with the
// included text extractor beside the built zar: a catalogue made over a folder, its run
// started and read to completion, its items browsed and searched with the query's
// words marked, research search across catalogues paged by its cursor, and a refused
// catalogue name shown in words; a catalogue over another volume, whose hits say in
// words when that volume is offline. Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a
// temporary folder).
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar, zarBinary } from './harness.mjs';

needChromium();
if (!existsSync(join(dirname(zarBinary()), 'plugins', 'set.json'))) {
  console.log('skipped: the included plugin set is not beside zar (build the zar_included_set target)');
  process.exit(77);
}

const out = screenshotDir();
let root, archive, server, browser;

before(async () => {
  root = tempProject('zar-ui-catalogs-');
  zar(root, ['init']);
  mkdirSync(join(root, 'doc'));
  writeFileSync(join(root, 'doc', 'lighthouse.txt'), 'The lighthouse keeper wrote every night about the harbour.\n');
  for (let i = 0; i < 22; i++) writeFileSync(join(root, 'doc', `note-${String(i).padStart(2, '0')}.txt`), `Harbour log ${i}: calm water.\n`);
  writeFileSync(join(root, 'outside.txt'), 'A lighthouse outside the catalogue folder.\n');
  // A second volume, which the last journey takes offline.
  archive = tempProject('zar-ui-catalogs-archive-');
  writeFileSync(join(archive, 'ledger.txt'), 'The ledger of the old quay.\n');
  appendFileSync(join(root, '.zevarizov', 'config.toml'), `\n[[volumes]]\nid = "archive"\npath = "${archive}"\n`);
  zar(root, ['scan']);
  zar(root, ['volume', 'scan', 'archive']);
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
  if (archive) removeTree(archive);
  removeTree(`${archive}.away`);
});

test('a catalogue over a folder is run, browsed, searched and searched across', async () => {
  const problems = [];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);
  await page.goto(server.base + '/#/catalogs');
  await page.getByText('No catalogues yet.').waitFor();

  const form = page.getByRole('form', { name: 'New catalogue' });
  const extractor = form.getByLabel('Extractor');
  await extractor.locator('option', { hasText: 'Text documents and source files' }).waitFor({ state: 'attached' });
  assert.equal(await extractor.locator('option').first().innerText(), 'Text documents and source files');
  await form.getByLabel('Name').fill('Bad Name');
  await form.getByRole('button', { name: 'Save catalogue' }).click();
  await form.getByRole('alert').waitFor();

  await form.getByLabel('Name').fill('docs');
  await form.getByLabel('Folder').fill('doc');
  await form.getByRole('button', { name: 'Save catalogue' }).click();
  const row = page.getByRole('row', { name: 'Catalogue docs' });
  await row.getByText('@home/doc').waitFor();
  await row.getByText('never run').waitFor();
  await row.getByRole('button', { name: 'Start run' }).click();
  await row.getByLabel('Run state').filter({ hasText: /^complete: 23 of 23 files/ }).waitFor({ timeout: 120000 });

  await row.getByRole('button', { name: 'docs' }).click();
  const items = page.getByRole('region', { name: 'Items of docs' });
  await items.getByRole('listitem').first().waitFor();
  await items.getByLabel('Search this catalogue').fill('lighthouse');
  await items.getByRole('button', { name: 'Search' }).click();
  const hit = items.getByRole('listitem');
  await until(async () => (await hit.count()) === 1);
  assert.equal(await hit.locator('mark').first().innerText(), 'lighthouse');
  await hit.getByRole('link').click();
  await page.waitForURL(/#\/file\/%40home\/doc\/lighthouse\.txt$/);
  await page.goBack();

  const research = page.getByRole('region', { name: 'Research search' });
  await research.getByLabel('Search every catalogue').fill('harbour');
  await research.getByRole('button', { name: 'Search all' }).click();
  const hits = research.getByRole('listitem');
  await until(async () => (await hits.count()) === 20);
  await research.getByRole('button', { name: 'More results' }).click();
  await until(async () => (await hits.count()) === 23);
  assert.equal(await research.getByRole('button', { name: 'More results' }).count(), 0);
  await screenshots(page, out, 'catalogs', () => research.waitFor());

  // The main search box searches the catalogues in its research mode.
  await page.getByLabel('Search in').selectOption('research');
  await page.locator('form.searchbox').getByLabel('Search', { exact: true }).fill('lighthouse keeper');
  await page.locator('form.searchbox').getByLabel('Search', { exact: true }).press('Enter');
  await page.waitForURL(/#\/catalogs\?q=lighthouse/);
  await until(async () => (await hits.count()) === 1);
  assert.match(await hits.first().innerText(), /lighthouse\.txt/);

  // With the extractor switched off, each hit says why it may be out of date.
  zar(root, ['plugin', 'disable', 'zar.catalog.text']);
  await research.getByRole('button', { name: 'Search all' }).click();
  await hits.first().getByText(/^Extractor unavailable: the plugin that indexed this catalogue is not enabled\.$/).waitFor();
  assert.deepEqual(
    problems.filter((p) => !/status of 4\d\d/.test(p)),
    [],
  );
  await page.close();
});

test("a catalogue over another volume is made by its folder's volume, and its hits say when that volume is offline", async () => {
  // The journey before switched the extractor off.
  const text = JSON.parse(zar(root, ['plugin', 'list', '--json'])).find((p) => p.id === 'zar.catalog.text');
  if (!text.enabled) zar(root, ['plugin', 'enable', 'zar.catalog.text', '--digest', text.content_digest]);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(server.base + '/#/catalogs');
  const form = page.getByRole('form', { name: 'New catalogue' });
  await form.getByLabel('Extractor').locator('option', { hasText: 'Text documents and source files' }).waitFor({ state: 'attached' });
  await form.getByLabel('Name').fill('ledgers');
  await form.getByLabel('Folder').fill('@archive');
  await form.getByRole('button', { name: 'Save catalogue' }).click();
  const row = page.getByRole('row', { name: 'Catalogue ledgers' });
  await row.getByText('the whole archive volume').waitFor();
  await row.getByRole('button', { name: 'Start run' }).click();
  await row.getByLabel('Run state').filter({ hasText: /^complete: 1 of 1 files/ }).waitFor({ timeout: 120000 });

  const research = page.getByRole('region', { name: 'Research search' });
  const hits = research.getByRole('listitem');
  await research.getByLabel('Search every catalogue').fill('ledger');
  await research.getByRole('button', { name: 'Search all' }).click();
  await until(async () => (await hits.count()) === 1);
  assert.match(await hits.first().innerText(), /ledger\.txt/);
  assert.equal(await hits.first().getByText(/^Unavailable/).count(), 0);

  // The volume's folder goes away: the hit stays, and says why it cannot be opened.
  renameSync(archive, `${archive}.away`);
  try {
    await research.getByRole('button', { name: 'Search all' }).click();
    await hits.first().getByText(/^Unavailable: the volume that holds the file is offline or not scanned yet\.$/).waitFor();
    await screenshots(page, out, 'catalogs-unavailable', () => research.waitFor());
  } finally {
    renameSync(`${archive}.away`, archive);
  }
  await page.close();
});

// The catalogue worker pauses a run whose extractor is switched off, so the run stands
// paused until the person resumes or cancels it, whatever the timing.
test('a run paused for want of its extractor is resumed to its end, and another is cancelled', async () => {
  const text = () => JSON.parse(zar(root, ['plugin', 'list', '--json'])).find((p) => p.id === 'zar.catalog.text');
  // The change is made by the command line, as a person in a second terminal would; the
  // server takes it in on its own, so the journey waits until the server says so before
  // it clicks, or a resume could meet the extractor still switched off.
  const setExtractor = async (on) => {
    const t = text();
    if (t.enabled !== on) {
      zar(root, on ? ['plugin', 'enable', 'zar.catalog.text', '--digest', t.content_digest] : ['plugin', 'disable', 'zar.catalog.text']);
    }
    await until(async () => {
      const r = await fetch(server.base + '/api/v1/plugins');
      const p = r.ok ? (await r.json()).plugins.find((x) => x.id === 'zar.catalog.text') : undefined;
      return p !== undefined && p.enabled === on;
    }, 60000);
  };
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(server.base + '/#/catalogs');
  const row = page.getByRole('row', { name: 'Catalogue docs' });
  const state = row.getByLabel('Run state');
  await state.filter({ hasText: /^complete: / }).waitFor();

  await setExtractor(false);
  try {
    await row.getByRole('button', { name: 'Start run' }).click();
    await state.filter({ hasText: /^paused / }).waitFor({ timeout: 60000 });
    assert.equal(await row.getByRole('button', { name: 'Start run' }).count(), 0);
    await screenshots(page, out, 'catalogs-paused', () => state.filter({ hasText: /^paused / }).waitFor());
    const resume = row.getByRole('button', { name: 'Resume' });
    await resume.waitFor();
    await setExtractor(true);
    // Once its extractor is back the server also starts the catalogue again by itself
    // (the paused run is cancelled and a new one begun), so on a loaded machine the
    // button may be gone before the click reaches it; either way the run goes to its end.
    await resume.click({ timeout: 5000 }).catch(() => {});
    await state.filter({ hasText: /^complete: 23 of 23 files/ }).waitFor({ timeout: 120000 });

    await setExtractor(false);
    await row.getByRole('button', { name: 'Start run' }).click();
    await state.filter({ hasText: /^paused / }).waitFor({ timeout: 60000 });
    await row.getByRole('button', { name: 'Cancel' }).click();
    await state.filter({ hasText: /^cancelled: / }).waitFor({ timeout: 60000 });
    await row.getByRole('button', { name: 'Start run' }).waitFor();
  } finally {
    await setExtractor(true);
  }
  await page.close();
});
