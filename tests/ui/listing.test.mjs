// The folder listing in headless Chromium against `zar serve`: what the toolbar acts on,
// ranges and select-all, moves through the folder tree and by drag and drop, the New
// file dialog, links, missing folders, counts, and a folder too large to draw whole.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, serve, signIn, tempProject, watchProblems, zar } from './harness.mjs';

needChromium();

let root, server, browser, page;
const problems = [];

before(async () => {
  root = tempProject('zar-ui-list-');
  const write = (rel, text = `${rel}\n`) => {
    mkdirSync(join(root, rel, '..'), { recursive: true });
    writeFileSync(join(root, rel), text);
  };
  for (const n of ['a', 'b', 'c', 'd', 'e']) write(`sel/${n}.txt`);
  write('dest/inner/keep.txt');
  write('drag/x.txt');
  write('drag/y.txt');
  write('drag/box/keep.txt');
  write('one/sub/only.txt');
  write('one/top.txt');
  write('links/plain.txt');
  symlinkSync('../one/top.txt', join(root, 'links', 'to-top.txt'));
  mkdirSync(join(root, 'empty'));
  // 1,024 entries: 24 subfolders and 1,000 files.
  for (let d = 0; d < 24; d++) write(`big/d${String(d).padStart(2, '0')}/inside.txt`);
  for (let f = 0; f < 1000; f++) write(`big/file-${String(f).padStart(4, '0')}.txt`);
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'list password\n');
  zar(root, ['scan']);
  server = await serve(root);
  const session = await signIn(server.base, 'admin', 'list password');
  const [name, value] = session.split('=');

  browser = await launchChromium();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addCookies([{ name, value, url: server.base }]);
  page = await ctx.newPage();
  watchProblems(page, problems);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

const row = (name) => page.locator('.rows .row', { has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });
const box = (name) => row(name).locator('input[type=checkbox]');
const button = (name) => page.locator('.toolbar').getByRole('button', { name, exact: true });
const ticked = () => page.$$eval('.rows .row', (rows) => rows.filter((r) => r.querySelector('input:checked')).map((r) => r.querySelector('.name').textContent));
// Each visit is a fresh page load, so no ticks carry over from the step before.
const browse = async (folder, first) => {
  await page.goto('about:blank');
  await page.goto(`${server.base}/#/browse/%40home/${folder}`);
  await row(first).waitFor();
};

async function toolbarState() {
  const out = {};
  for (const n of ['Rename', 'Move', 'Copy', 'Trash']) out[n] = await button(n).isEnabled();
  return out;
}

test('the toolbar acts on the ticked rows; shift-click takes a range; Ctrl+A ticks the rows, not the page', async () => {
  await browse('sel', 'a.txt');
  assert.deepEqual(await toolbarState(), { Rename: false, Move: false, Copy: false, Trash: false });
  await box('a.txt').check();
  assert.deepEqual(await toolbarState(), { Rename: true, Move: true, Copy: true, Trash: true });
  await box('b.txt').check();
  assert.deepEqual(await toolbarState(), { Rename: false, Move: true, Copy: true, Trash: true }, 'one name for two rows makes no rename');
  await box('b.txt').uncheck();
  await box('a.txt').uncheck();
  assert.equal(await button('Trash').isEnabled(), false);

  await box('b.txt').click();
  await row('d.txt').locator('.size').click({ modifiers: ['Shift'] });
  assert.deepEqual(await ticked(), ['b.txt', 'c.txt', 'd.txt']);
  await box('a.txt').click({ modifiers: ['Shift'] });
  assert.deepEqual(await ticked(), ['a.txt', 'b.txt', 'c.txt', 'd.txt'], 'a range upwards from the anchor');
  assert.equal(await page.evaluate(() => String(getSelection())), '', 'shift-click selects no text');

  // In the search field Ctrl+A is the field's own.
  await page.getByLabel('Search', { exact: true }).fill('typed');
  await page.getByLabel('Search', { exact: true }).press('Control+a');
  assert.deepEqual(await ticked(), ['a.txt', 'b.txt', 'c.txt', 'd.txt']);
  await page.getByLabel('Search', { exact: true }).fill('');
  await page.locator('.rows').focus();
  await page.keyboard.press('Control+a');
  assert.deepEqual(await ticked(), ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt']);
  assert.equal(await page.evaluate(() => String(getSelection())), '', 'the page text is not selected');
  await page.getByText('5 files · 5 selected').waitFor();
});

test('a renamed row keeps its tick under its new name; trashed rows leave the selection', async () => {
  await browse('sel', 'a.txt');
  assert.deepEqual(await ticked(), [], 'another visit starts unticked');
  await box('b.txt').check();
  await box('c.txt').check();
  await box('c.txt').uncheck();
  await button('Rename').click();
  await page.getByRole('dialog').getByLabel('New name').fill('bee.txt');
  await page.getByRole('dialog').getByRole('button', { name: 'Rename' }).click();
  await row('bee.txt').waitFor();
  assert.deepEqual(await ticked(), ['bee.txt']);
  assert.equal(await button('Rename').isEnabled(), true);

  await box('c.txt').check();
  await button('Trash').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Move to trash' }).click();
  await row('c.txt').waitFor({ state: 'detached' });
  assert.deepEqual(await ticked(), []);
  assert.deepEqual(await toolbarState(), { Rename: false, Move: false, Copy: false, Trash: false });
  assert.ok(!existsSync(join(root, 'sel', 'bee.txt')) && !existsSync(join(root, 'sel', 'c.txt')));
});

test('move picks its destination from the folder tree; ticked rows dragged onto a folder row move there', async () => {
  await browse('sel', 'a.txt');
  await box('a.txt').check();
  await button('Move').click();
  const dialog = page.getByRole('dialog', { name: 'Move to folder' });
  const tree = dialog.getByRole('tree', { name: 'Folders' });
  // The tree opens on the folder shown; other folders open on demand.
  await tree.getByRole('button', { name: 'Open dest' }).click();
  await tree.getByRole('button', { name: 'inner', exact: true }).click();
  assert.equal(await dialog.getByLabel('Destination folder').inputValue(), '@home/dest/inner');
  await dialog.getByRole('button', { name: 'Move', exact: true }).click();
  await row('a.txt').waitFor({ state: 'detached' });
  assert.ok(existsSync(join(root, 'dest', 'inner', 'a.txt')));
  assert.deepEqual(await ticked(), []);

  await browse('drag', 'x.txt');
  await box('x.txt').check();
  await box('y.txt').check();
  await row('x.txt').dragTo(row('box'));
  await row('y.txt').waitFor({ state: 'detached' });
  await row('x.txt').waitFor({ state: 'detached' });
  assert.ok(existsSync(join(root, 'drag', 'box', 'x.txt')) && existsSync(join(root, 'drag', 'box', 'y.txt')));
});

test('a move to a folder that is not there says which one', async () => {
  await browse('sel', 'd.txt');
  await box('d.txt').check();
  await button('Move').click();
  const dialog = page.getByRole('dialog', { name: 'Move to folder' });
  await dialog.getByLabel('Destination folder').fill('@home/nowhere/deep');
  await dialog.getByRole('button', { name: 'Move', exact: true }).click();
  await page.locator('.note.error', { hasText: 'Not moved: the destination folder @home/nowhere/deep was not found.' }).waitFor();
  assert.ok(existsSync(join(root, 'sel', 'd.txt')));
  assert.deepEqual(await ticked(), ['d.txt'], 'a failed move keeps the ticks');
});

test('New file keeps an extension the user typed', async () => {
  await browse('sel', 'd.txt');
  await page.getByRole('button', { name: 'New file' }).click();
  await page.getByRole('dialog', { name: 'New file' }).getByLabel('Name').waitFor();
  // Typing replaces the suggestion only once the field has focus with it selected; a
  // loaded machine can show the dialog a moment before that.
  await page.waitForFunction(() => {
    const e = document.activeElement;
    return e instanceof HTMLInputElement && e.value === 'untitled.txt' && e.selectionStart === 0 && e.selectionEnd === e.value.length;
  });
  await page.keyboard.type('hello.md');
  await page.getByRole('dialog').getByRole('button', { name: 'Create' }).click();
  await page.waitForURL(/#\/file\/%40home\/sel\/hello\.md$/);
  assert.ok(existsSync(join(root, 'sel', 'hello.md')));
  assert.ok(!existsSync(join(root, 'sel', 'hello.md.txt')));
});

test('links show their target; a missing folder says so; counts are singular for one and grouped', async () => {
  await browse('links', 'to-top.txt');
  assert.equal(await row('to-top.txt').locator('.linkto').textContent(), 'link → ../one/top.txt');
  assert.equal(await row('plain.txt').locator('.linkto').count(), 0);

  await page.goto(`${server.base}/#/browse/%40home/nowhere`);
  await page.getByText('This folder does not exist.').waitFor();
  assert.equal(await page.getByText('This folder is empty.').count(), 0);
  await page.goto(`${server.base}/#/browse/%40home/empty`);
  await page.getByText('This folder is empty.').waitFor();

  const grouped = await page.evaluate(() => new Intl.NumberFormat().format(1024));
  await browse('', 'one');
  assert.equal(await row('one').locator('.size').textContent(), '2 files');
  assert.equal(await row('links').locator('.size').textContent(), '2 files');
  assert.equal(await row('big').locator('.size').textContent(), `${grouped} files`);
  await browse('one', 'sub');
  assert.equal(await row('sub').locator('.size').textContent(), '1 file');
  await page.getByText('1 folder, 1 file', { exact: true }).waitFor();
});

test('a folder of 1,024 entries draws only the rows on screen and reaches its last entry by scrolling', async () => {
  const grouped = await page.evaluate(() => new Intl.NumberFormat().format(1000));
  await browse('big', 'd00');
  await page.getByText(`24 folders, ${grouped} files`, { exact: true }).waitFor();
  const drawn = () => page.locator('.rows .row').count();
  assert.ok((await drawn()) < 100, `${await drawn()} rows drawn`);

  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await row('file-0999.txt').waitFor();
  await row('d00').waitFor({ state: 'detached' });
  assert.ok((await drawn()) < 100, `${await drawn()} rows drawn at the end`);

  // The keyboard walks the whole listing, drawing the rows it reaches.
  await page.locator('.rows').focus();
  await page.keyboard.press('Home');
  await row('d00').waitFor();
  for (let i = 0; i < 29; i++) await page.keyboard.press('ArrowDown');
  await page.locator('.rows .row.cursor .name', { hasText: 'file-0005.txt' }).waitFor();
  await page.keyboard.press('Space');
  assert.deepEqual(await ticked(), ['file-0005.txt']);
  await page.keyboard.press('End');
  await page.locator('.rows .row.cursor .name', { hasText: 'file-0999.txt' }).waitFor();
  // Select-all reaches the rows never drawn.
  await page.keyboard.press('Control+a');
  await page.getByText(`· ${await page.evaluate(() => new Intl.NumberFormat().format(1024))} selected`).waitFor();
});

test('the listing broke no policy and threw nothing', async () => {
  // The move to a missing folder is refused on purpose; files without a thumbnail
  // answer 404 to the listing.
  const unexpected = problems.filter((p) => !/status of 404 .*\/api\/v1\/thumb\//.test(p));
  assert.deepEqual(unexpected, []);
});
