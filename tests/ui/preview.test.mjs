// The executable preview screen in headless Chromium against `zar serve`, as a person
// uses it: a .tprev file's page offers Preview, the preview launches the program in
// the sandboxed player, Step advances it, a checkpoint is stored beside the file and
// restored, and a captured poster becomes the file's thumbnail. A launch of a file
// changed since its preview was read, and a file the provider refuses, are shown in
// words. Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, screenshots, serve, tempProject, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser;

before(async () => {
  root = tempProject('zar-ui-preview-');
  zar(root, ['init']);
  writeFileSync(join(root, 'game.tprev'), 'ZAR-TEST-PREVIEW\n0 a program the player runs');
  writeFileSync(join(root, 'moved.tprev'), 'ZAR-TEST-PREVIEW\n0 the first build');
  writeFileSync(join(root, 'broken.tprev'), 'ZAR-TEST-PREVIEW\n1 declares an unsafe parse');
  zar(root, ['scan']);
  server = await serve(root);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

test('a program runs in the player, its checkpoint is restored and its poster stored', async () => {
  const problems = [];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);
  await page.goto(server.base + '/#/file/%40home/game.tprev');
  await page.getByRole('link', { name: 'Preview', exact: true }).click();
  await page.getByText('Executable preview test fixture').waitFor();
  await page.getByRole('button', { name: 'Launch' }).click();

  const player = page.frameLocator('iframe[title="Player"]');
  const status = player.getByRole('status');
  await status.filter({ hasText: 'Running: a program the player runs (step 0)' }).waitFor();
  assert.equal(await page.locator('iframe[title="Player"]').getAttribute('sandbox'), 'allow-scripts');
  await player.getByRole('button', { name: 'Step' }).click();
  await player.getByRole('button', { name: 'Step' }).click();
  await status.filter({ hasText: '(step 2)' }).waitFor();

  await page.getByRole('button', { name: 'Store checkpoint' }).click();
  await page.getByText('Checkpoint stored as game.tprev.1.checkpoint.').waitFor();
  const stored = page.getByRole('region', { name: 'Checkpoints' }).getByRole('listitem').filter({ hasText: 'game.tprev.1.checkpoint' });
  await stored.waitFor();
  await player.getByRole('button', { name: 'Step' }).click();
  await status.filter({ hasText: '(step 3)' }).waitFor();
  await stored.getByRole('button', { name: 'Restore game.tprev.1.checkpoint' }).click();
  await page.getByText('Restored game.tprev.1.checkpoint.').waitFor();
  await status.filter({ hasText: '(step 2)' }).waitFor();

  await page.getByRole('button', { name: 'Capture poster' }).click();
  await page.getByText('Poster stored as the file’s thumbnail.').waitFor();
  const rows = spawnSync('sqlite3', [join(root, '.zevarizov', 'db', 'thumbs.sqlite'), 'select path, generator from thumbs'], { encoding: 'utf8' });
  assert.equal(rows.status, 0, rows.stderr);
  assert.match(rows.stdout, /^(@home\/)?game\.tprev\|executable-poster:.*;be=browser-capture;/m);

  await screenshots(page, out, 'executable-preview', () => status.filter({ hasText: '(step 2)' }).waitFor());

  // A second checkpoint gets the next free name, and the first is never overwritten.
  await page.getByRole('button', { name: 'Store checkpoint' }).click();
  await page.getByText('Checkpoint stored as game.tprev.2.checkpoint.').waitFor();
  // Starting again takes a new session: the program runs afresh from its bundle.
  await page.getByRole('button', { name: 'Start again' }).click();
  await status.filter({ hasText: 'Running: a program the player runs (step 0)' }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test('a refused launch and a refused file are explained in words', async () => {
  const problems = [];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);

  // The file changes after its preview was read: the launch names the old revision.
  await page.goto(server.base + '/#/preview/%40home/moved.tprev');
  await page.getByText('Executable preview test fixture').waitFor();
  writeFileSync(join(root, 'moved.tprev'), 'ZAR-TEST-PREVIEW\n0 a later build');
  await page.getByRole('button', { name: 'Launch' }).click();
  const refusal = page.getByRole('alert').filter({ hasText: 'The launch was refused' });
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /source/i);
  assert.equal(await page.locator('iframe[title="Player"]').count(), 0);
  await screenshots(page, out, 'executable-preview-refused', () => refusal.waitFor());

  await page.goto(server.base + '/#/preview/%40home/broken.tprev');
  const unread = page.getByRole('alert').filter({ hasText: 'The provider cannot read this file' });
  await unread.waitFor();
  assert.match(await unread.innerText(), /fixture declares unsafe parse/);
  assert.equal(await page.getByRole('button', { name: 'Launch' }).count(), 0);
  // The refusals the server answered with are what the page shows, not faults of it.
  assert.deepEqual(
    problems.filter((p) => !/status of 4\d\d/.test(p)),
    [],
  );
  await page.close();
});
