// Everyday journeys in headless Chromium against `zar serve`: a kept version brought
// back from the Trash screen, search snippets read as text with the query's words
// marked, and dialogs that Escape closes and that give the focus back to the control
// that opened them. Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a temporary
// folder).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pdf, png } from './fixtures.mjs';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, serve, signIn, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser, page;
const problems = [];
// A typed document the article form edits.
const article = (title) => ({ title, status: 'draft', blocks: [{ type: 'text', text: 'Words' }] });

before(async () => {
  root = tempProject('zar-journeys-');
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'x.txt'), 'first words\n');
  writeFileSync(
    join(root, 'page.html'),
    '<html><body><div class="nav"><ul><li><a href="a.html">Home</a></li></ul></div>\n' +
      '<div class="footer"> &copy; Copyright 2023 Fish &amp; Chips &lt;Ltd&gt;</div></body></html>\n',
  );
  writeFileSync(join(root, 'plain.txt'), 'Copyright <b> stays as typed & so does this\n');
  // Search order: the larger file is the older one, so each sort gives its own order.
  writeFileSync(join(root, 'notes', 'alpha-tide.txt'), 'tide '.repeat(400));
  writeFileSync(join(root, 'notes', 'beta-tide.txt'), 'tide\n');
  utimesSync(join(root, 'notes', 'alpha-tide.txt'), new Date('2020-01-01'), new Date('2020-01-01'));
  // Past the save limit, with its last line far beyond the first window.
  writeFileSync(join(root, 'huge.log'), 'line of the log\n'.repeat(200000) + 'the very last line\n');
  writeFileSync(join(root, 'mid.txt'), 'x'.repeat(300 * 1024) + '\nend of mid\n');
  writeFileSync(join(root, 'linked.txt'), 'linked words\n');
  symlinkSync('linked.txt', join(root, 'alias.txt'));
  writeFileSync(join(root, 'notes', 'pic.png'), png());
  symlinkSync('notes/pic.png', join(root, 'latest'));
  symlinkSync('latest', join(root, 'latest-again'));
  symlinkSync('notes', join(root, 'notes-link'));
  mkdirSync(join(root, 'bulk'));
  for (let i = 0; i < 200; i++) writeFileSync(join(root, 'bulk', `f${String(i).padStart(3, '0')}.txt`), `file ${i}\n`);
  writeFileSync(join(root, 'notes', 'doc.pdf'), pdf(2));
  writeFileSync(join(root, 'notes', 'post.article'), JSON.stringify(article('Post')) + '\n');
  mkdirSync(join(root, 'places'));
  for (const name of ['harbour', 'lighthouse']) writeFileSync(join(root, 'places', `${name}.location`), JSON.stringify({ title: name, summary: `The ${name} by the sea` }) + '\n');
  mkdirSync(join(root, 'cut'));
  for (const name of ['cut-1.txt', 'cut-2.txt', 'lost-1.txt', 'lost-2.txt', 'stays.txt']) writeFileSync(join(root, 'cut', name), name);
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['scan']);
  server = await serve(root);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(page, problems);
  await page.goto(server.base + '/');
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill('correct horse');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.brand-name').getByText(/zar-journeys-/).waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

// A screen as it is at 390 px, beside the 1280 px one that shoot takes.
const shoot390 = (name) => page.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });

const shoot = async (name) => {
  await page.screenshot({ path: join(out, `${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 800 });
  await page.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
};

test('a kept version comes back in one confirmed step; the current file stays in the trash', async () => {
  await page.goto(`${server.base}/#/file/@home/notes/x.txt`);
  const text = page.getByLabel('Text of x.txt');
  await text.fill('second words\n');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note', { hasText: 'Saved.' }).waitFor();

  await page.locator('.side a', { hasText: 'Trash' }).click();
  const row = page.getByRole('row').filter({ hasText: '@home/notes/x.txt' });
  await row.getByText('earlier version').waitFor();
  // The plain Restore is refused, since the path is taken; the row offers the way that is not.
  await page.getByLabel('Select @home/notes/x.txt').check();
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.locator('.note.error', { hasText: 'destination already exists' }).getByText(/goes back once the current file is in the trash/).waitFor();

  const offer = page.getByRole('button', { name: 'Use this version of @home/notes/x.txt' });
  await offer.click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('The current @home/notes/x.txt must go to the trash first.').waitFor();
  // Cancelled, nothing moves.
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(root, 'notes', 'x.txt'), 'utf8'), 'second words\n');

  await offer.click();
  await page.getByRole('dialog').getByRole('button', { name: 'Move to trash and restore' }).click();
  await page.locator('.note', { hasText: 'Restored @home/notes/x.txt; the current file is in the trash.' }).waitFor();
  assert.equal(readFileSync(join(root, 'notes', 'x.txt'), 'utf8'), 'first words\n');
  // What was current is an item of its own now, and can come back the same way.
  const removed = page.getByRole('row').filter({ hasText: '@home/notes/x.txt' }).filter({ hasText: 'removed' });
  await removed.waitFor();
  assert.equal(await page.getByRole('row').filter({ hasText: 'earlier version' }).count(), 0);
  await shoot('trash-version');
});

test('search snippets read as text, with the query words marked, and say their order', async () => {
  await page.getByRole('searchbox', { name: 'Search' }).fill('copyright');
  await page.getByRole('searchbox', { name: 'Search' }).press('Enter');
  const hit = (name) => page.locator('.hit').filter({ has: page.getByRole('link', { name, exact: true }) });
  await hit('page.html').waitFor();
  await page.getByText('2 files · sorted by name').waitFor();
  const html = hit('page.html').locator('.snippet');
  const shown = await html.textContent();
  assert.match(shown, /© Copyright 2023 Fish & Chips <Ltd>/);
  assert.doesNotMatch(shown, /div|class=|&copy;|&amp;|<\/|li>/);
  assert.deepEqual(await html.locator('mark').allTextContents(), ['Copyright']);
  // A text file's snippet is its text as written: nothing to drop or decode.
  const plain = hit('plain.txt').locator('.snippet');
  assert.match(await plain.textContent(), /Copyright <b> stays as typed & so does this/);
  assert.deepEqual(await plain.locator('mark').allTextContents(), ['Copyright']);
  await shoot('search-snippets');
});

test('Escape closes every dialog, and the focus goes back to what opened it', async () => {
  await page.locator('.side a', { hasText: 'Home' }).click();
  const cases = [
    { opener: page.getByRole('button', { name: 'Search help' }), dialog: 'Search help' },
    { opener: page.locator('.who').getByRole('button', { name: 'About' }), dialog: 'About' },
  ];
  for (const { opener, dialog } of cases) {
    await opener.focus();
    await page.keyboard.press('Enter');
    const shown = page.getByRole('dialog', { name: dialog });
    await shown.waitFor();
    await page.keyboard.press('Escape');
    await shown.waitFor({ state: 'detached' });
    assert.ok(await opener.evaluate((el) => el === document.activeElement), `focus back on the opener of ${dialog}`);
  }

  // A dialog asking for a name, opened from a row's toolbar: Escape cancels it and the
  // toolbar button has the focus again.
  const row = page.getByRole('row').filter({ hasText: 'plain.txt' });
  await row.locator('input[type=checkbox]').check();
  const rename = page.getByRole('button', { name: 'Rename', exact: true });
  await rename.click();
  const ask = page.getByRole('dialog');
  await ask.getByRole('textbox').waitFor();
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  assert.ok(await rename.evaluate((el) => el === document.activeElement), 'focus back on Rename');
  assert.equal(readFileSync(join(root, 'plain.txt'), 'utf8'), 'Copyright <b> stays as typed & so does this\n');

  // What is typed as soon as the name dialog shows replaces the name before its
  // extension, even on a page too busy to have run anything after its first paint
  // (held here by stopping the page's clock, which deferred work waits on).
  const signedIn = await browser.newContext({ storageState: await page.context().storageState(), locale: 'en-US' });
  const side = await signedIn.newPage();
  await side.clock.install();
  await side.goto(`${server.base}/#/browse/@home`);
  await side.getByRole('row').filter({ hasText: 'plain.txt' }).locator('input[type=checkbox]').check();
  await side.clock.pauseAt(Date.now() + 1000);
  await side.getByRole('button', { name: 'Rename', exact: true }).click();
  const typed = side.getByRole('dialog', { name: 'Rename' }).getByRole('textbox');
  await typed.waitFor();
  await side.keyboard.type('moved');
  assert.equal(await typed.inputValue(), 'moved.txt');
  await side.keyboard.press('Escape');
  await typed.waitFor({ state: 'detached' });
  await side.clock.resume();
  await signedIn.close();
});

test('word search sorts by modification time and size, and says so', async () => {
  await page.getByRole('searchbox', { name: 'Search' }).fill('tide');
  await page.getByRole('searchbox', { name: 'Search' }).press('Enter');
  const names = () => page.locator('.hit a.name').allTextContents();
  await page.getByText('2 files · sorted by name').waitFor();
  assert.deepEqual(await names(), ['alpha-tide.txt', 'beta-tide.txt']);
  const cases = [
    { sort: 'Modified', words: 'sorted by modification time', want: ['alpha-tide.txt', 'beta-tide.txt'] },
    { sort: 'Size', words: 'sorted by size', want: ['beta-tide.txt', 'alpha-tide.txt'] },
  ];
  for (const { sort, words, want } of cases) {
    await page.getByLabel('Sort').selectOption({ label: sort });
    await page.getByText(`2 files · ${words}`, { exact: true }).waitFor();
    assert.deepEqual(await names(), want, sort);
    await page.getByRole('button', { name: 'Ascending' }).click();
    await page.getByText(`2 files · ${words}, descending`).waitFor();
    assert.deepEqual(await names(), [...want].reverse(), `${sort} descending`);
        await page.getByRole('button', { name: 'Descending' }).click();
    await page.getByText(`2 files · ${words}`, { exact: true }).waitFor();
  }
  await shoot('search-sorted');
});

test('a text past the save limit opens whole for reading and says why it will not edit', async () => {
  await page.goto(`${server.base}/#/file/@home/huge.log`);
  await page.getByText(/Read only: this file is larger than 2(\.0)? MB, the most a save takes/).waitFor();
  const text = page.getByLabel('Text of huge.log');
  await page.waitForFunction(() => document.querySelector('textarea.text')?.value.endsWith('the very last line\n'));
  assert.equal(await text.getAttribute('readonly'), '');
  assert.equal(await page.getByRole('button', { name: 'Save' }).count(), 0);
  // Under the limit, a file larger than one reading window is whole and editable.
  await page.goto(`${server.base}/#/file/@home/mid.txt`);
  await page.waitForFunction(() => document.querySelector('textarea.text')?.value.endsWith('end of mid\n'));
  await page.getByLabel('Text of mid.txt').press('End');
  await page.keyboard.type('more');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note', { hasText: 'Saved.' }).waitFor();
  assert.ok(readFileSync(join(root, 'mid.txt'), 'utf8').endsWith('end of mid\nmore'));
});

test("a link to a file opens its target's viewer, and downloads the target's bytes", async () => {
  await page.goto(`${server.base}/#/browse/@home`);
  // A name that says nothing of the type: the picture is shown because the target is one.
  await page.getByRole('row').getByRole('link', { name: 'latest', exact: true }).click();
  await page.locator('.crumbs', { hasText: 'pic.png' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.picture figure img')?.naturalWidth > 0);
  const [picture] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download' }).click()]);
  assert.deepEqual(readFileSync(await picture.path()), png());

  // Opened by its own address, as from a bookmark, the link leads on to the same viewer;
  // a link to a link is followed too.
  for (const link of ['latest', 'latest-again']) {
    await page.goto(`${server.base}/#/file/@home/${link}`);
    await page.locator('.crumbs', { hasText: 'pic.png' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.picture figure img')?.naturalWidth > 0);
  }

  // A link to a folder opens the folder, from the listing and by its own address.
  await page.goto(`${server.base}/#/browse/@home`);
  await page.getByRole('row').getByRole('link', { name: 'notes-link', exact: true }).click();
  await page.getByRole('row').filter({ hasText: 'pic.png' }).waitFor();
  await page.goto(`${server.base}/#/browse/@home/notes-link`);
  await page.getByRole('row').filter({ hasText: 'pic.png' }).waitFor();

  // The folder link's answer comes after the user has gone on, before their new screen
  // has begun to load (its start held here by stopping the page's clock, which its
  // effects wait on): it must not take them back to the folder.
  const signedIn = await browser.newContext({ storageState: await page.context().storageState(), locale: 'en-US' });
  const side = await signedIn.newPage();
  await side.clock.install();
  await side.goto(`${server.base}/#/browse/@home`);
  await side.getByRole('row').filter({ hasText: 'alias.txt' }).waitFor();
  const linkListing = (url) => url.pathname === '/api/v1/browse' && url.searchParams.get('dir') === '@home/notes-link';
  let release;
  const held = new Promise((r) => (release = r));
  await side.route(linkListing, async (route) => {
    await held;
    await route.continue();
  });
  const asked = side.waitForRequest((r) => linkListing(new URL(r.url())));
  await side.goto(`${server.base}/#/browse/@home/notes-link`);
  await asked;
  await side.clock.pauseAt(Date.now() + 1000);
  await side.evaluate(() => (location.hash = '#/browse/@home'));
  const answered = side.waitForResponse((r) => linkListing(new URL(r.url())));
  release();
  await (await answered).finished();
  for (let turn = 0; turn < 3; turn++) await side.evaluate(() => new Promise((r) => queueMicrotask(r)));
  assert.equal(await side.evaluate(() => location.hash), '#/browse/@home');
  await side.clock.resume();
  await side.getByRole('row').filter({ hasText: 'alias.txt' }).waitFor();
  await signedIn.close();

  await page.goto(`${server.base}/#/browse/@home`);
  await page.getByRole('row').filter({ hasText: 'alias.txt' }).getByRole('link', { name: 'alias.txt' }).click();
  await page.waitForFunction(() => document.querySelector('textarea.text')?.value === 'linked words\n');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download' }).click()]);
  assert.equal(readFileSync(await download.path(), 'utf8'), 'linked words\n');
  await shoot('link-viewer');
});

test('a file converts from its page: the formats, the choices, progress, and the new file opened', async () => {
  await page.goto(`${server.base}/#/file/@home/plain.txt`);
  await page.getByLabel('Text of plain.txt').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Convert…' }).count(), 0, 'a text file offers no conversion');

  await page.goto(`${server.base}/#/file/@home/notes/pic.png`);
  const opener = page.getByRole('button', { name: 'Convert…' });
  await opener.click();
  const dialog = page.getByRole('dialog', { name: 'Convert pic.png' });
  const format = dialog.getByLabel('Format');
  assert.ok((await format.locator('option').allTextContents()).includes('WEBP (.webp)'));
  await format.selectOption({ label: 'JPEG (.jpg)' });
  await dialog.getByText('Loses quality: recompressed, and transparency is laid on white.').waitFor();
  assert.equal(await dialog.getByLabel('New file name').inputValue(), 'pic.jpg');
  assert.equal(await dialog.getByLabel('Page', { exact: false }).count(), 0, 'a picture has no pages to choose');
  await dialog.getByLabel('Longest edge in pixels').fill('32');
  await shoot('convert-dialog');

  // The conversion is held at the server's door until its progress has been seen.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/v1/convert', async (route) => {
    await held;
    await route.continue();
  });
  await dialog.getByRole('button', { name: 'Convert' }).click();
  await dialog.getByRole('status').getByText('Converting to JPEG (.jpg)…').waitFor();
  assert.ok(await dialog.getByRole('button', { name: 'Convert' }).isDisabled());
  release();
  await page.locator('.crumbs', { hasText: 'pic.jpg' }).waitFor();
  await page.locator('.note', { hasText: 'Converted to pic.jpg (32 × 24).' }).waitFor();
  await page.locator('.toolbar .meta', { hasText: 'image/jpeg' }).waitFor();
  await page.unroute('**/api/v1/convert');
  assert.deepEqual([...readFileSync(join(root, 'notes', 'pic.jpg')).subarray(0, 2)], [0xff, 0xd8]);

  // A name that is taken is refused in words, and the dialog stays for another try.
  await page.goto(`${server.base}/#/file/@home/notes/pic.png`);
  await opener.click();
  await dialog.getByLabel('Format').selectOption({ label: 'JPEG (.jpg)' });
  await dialog.getByRole('button', { name: 'Convert' }).click();
  await dialog.getByRole('alert').getByText(/destination already exists/).waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), 'focus back on Convert…');

  // A PDF page at a resolution of its own.
  await page.goto(`${server.base}/#/file/@home/notes/doc.pdf`);
  await opener.click();
  const pdfDialog = page.getByRole('dialog', { name: 'Convert doc.pdf' });
  await pdfDialog.getByLabel('Format').selectOption({ label: 'PNG (.png)' });
  await pdfDialog.getByLabel('Page (1 to 2)').fill('2');
  await pdfDialog.getByLabel('Resolution in dots per inch').fill('144');
  await pdfDialog.getByRole('button', { name: 'Convert' }).click();
  await page.locator('.note', { hasText: 'Converted to doc.png (400 × 200).' }).waitFor();
  await page.locator('.crumbs', { hasText: 'doc.png' }).waitFor();
  const made = readFileSync(join(root, 'notes', 'doc.png'));
  assert.deepEqual([made.readUInt32BE(16), made.readUInt32BE(20)], [400, 200]);
});

test('a typed document changed under its form says so, and a refused save keeps the text', async () => {
  const file = join(root, 'notes', 'post.article');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  await page.goto(`${server.base}/#/file/@home/notes/post.article`);
  const form = page.getByRole('form', { name: 'Articles fields' });
  await form.getByLabel('Title', { exact: true }).fill('My title');
  writeFileSync(file, JSON.stringify(article('Theirs')) + '\n');
  await form.getByRole('alert').getByText('This file was changed elsewhere while you were editing.').waitFor();
  assert.equal(await form.getByLabel('Title', { exact: true }).inputValue(), 'My title');

  await form.getByRole('button', { name: 'Save', exact: true }).click();
  const banner = form.getByRole('alert').filter({ hasText: 'Not saved: this file changed on disk since you opened it.' });
  await banner.waitFor();
  await banner.getByText('or keep your text first').waitFor();
  await shoot('docform-conflict');

  await banner.getByRole('button', { name: 'Copy my text' }).click();
  await page.locator('.note', { hasText: 'Your text is copied.' }).waitFor();
  assert.equal(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).title, 'My title');

  await banner.getByRole('button', { name: 'Save as new file…' }).click();
  const ask = page.getByRole('dialog', { name: 'Save your text as a new file' });
  assert.equal(await ask.getByLabel('File name').inputValue(), 'post (my text).article');
  await ask.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note', { hasText: 'Your text is saved as post (my text).article.' }).waitFor();
  assert.deepEqual(JSON.parse(readFileSync(join(root, 'notes', 'post (my text).article'), 'utf8')), article('My title'));
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).title, 'Theirs');

  // A name that is taken is refused, never written over.
  await banner.getByRole('button', { name: 'Save as new file…' }).click();
  await ask.getByLabel('File name').fill('post.article');
  await ask.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note.error', { hasText: 'destination already exists' }).waitFor();
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).title, 'Theirs');

  await banner.getByRole('button', { name: 'Reload' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.equal(await form.getByLabel('Title', { exact: true }).inputValue(), 'Theirs');
});

test('the shortcuts the Config screen lists do what it says', async () => {
  // Headless Chromium has no tab to share: the browser's capture is stood in for by a
  // stream of a drawn canvas, which the page takes as the shared tab.
  await page.context().addInitScript(() => {
    navigator.mediaDevices.getDisplayMedia = async () => {
      const c = Object.assign(document.createElement('canvas'), { width: 320, height: 200 });
      const g = c.getContext('2d');
      const draw = () => {
        g.fillStyle = '#2a6';
        g.fillRect(0, 0, 320, 200);
        requestAnimationFrame(draw);
      };
      draw();
      return c.captureStream(30);
    };
  });
  await page.goto(`${server.base}/#/config`);
  await page.reload();
  assert.equal(await page.getByLabel('Cycle the layout').inputValue(), 'mod+\\');
  assert.equal(await page.getByLabel('Screenshot').inputValue(), 'mod+shift+s');
  await page.locator('.brand').focus();
  const side = page.getByRole('navigation', { name: 'Volumes and menus' });
  await page.keyboard.press('Control+Backslash');
  await side.waitFor({ state: 'hidden' });
  await page.keyboard.press('Control+Backslash');
  await side.waitFor();

  await page.keyboard.press('Control+Shift+S');
  const saved = page.locator('.note', { hasText: /^Saved Screenshot .+\.png under Screenshots\/\.$/ });
  await saved.waitFor();
  const name = (await saved.textContent()).match(/^Saved (Screenshot .+\.png) under/)[1];
  const shot = readFileSync(join(root, 'Screenshots', name));
  assert.deepEqual([shot.readUInt32BE(0), shot.readUInt32BE(16), shot.readUInt32BE(20)], [0x89504e47, 320, 200]);
});

test('a folder takes the arrow keys once loaded; Move never offers a folder into itself', async () => {
  await page.goto(`${server.base}/#/browse/@home/notes`);
  await page.reload();
  const cursor = page.locator('.rows .row.cursor .name');
  await cursor.waitFor();
  const first = await cursor.textContent();
  await page.keyboard.press('ArrowDown');
  await until(async () => (await cursor.textContent()) !== first);

  await page.goto(`${server.base}/#/browse/@home`);
  await page.getByLabel('Select notes', { exact: true }).check();
  await page.getByRole('button', { name: 'Move', exact: true }).click();
  const picker = page.getByRole('dialog', { name: 'Move to folder' });
  const tree = picker.getByRole('tree', { name: 'Folders' });
  await tree.getByRole('treeitem', { name: /notes/ }).getByText('(being moved)').waitFor();
  assert.ok(await tree.getByRole('button', { name: 'notes', exact: true }).isDisabled());
  await picker.getByLabel('Destination folder').fill('@home/notes/deeper');
  await picker.getByText('A folder cannot go into itself; choose another destination.').waitFor();
  assert.ok(await picker.getByRole('button', { name: 'Move', exact: true }).isDisabled());
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
});

test('at 390 px tables keep what matters in view, the menu strip says where you are', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const inView = async (loc) => {
    const box = await loc.boundingBox();
    return box && box.x >= 0 && box.x + box.width <= 390;
  };
  try {
    const cases = [
      { hash: '#/scan', menu: 'Scan', keep: () => page.getByRole('table', { name: 'Volumes' }).getByRole('button', { name: 'Scan home' }) },
      { hash: '#/scan', menu: 'Scan', keep: () => page.getByRole('table', { name: 'Volumes' }).getByRole('rowheader', { name: 'home (home)' }) },
      { hash: '#/trash', menu: 'Trash', keep: () => page.getByRole('row').filter({ hasText: '@home/notes/x.txt' }).getByText('removed', { exact: false }) },
    ];
    for (const { hash, menu, keep } of cases) {
      await page.goto(`${server.base}/${hash}`);
      await keep().waitFor();
      const entry = page.getByRole('navigation', { name: 'Volumes and menus' }).getByRole('link', { name: menu, exact: true });
      assert.equal(await entry.getAttribute('aria-current'), 'page', menu);
      await until(() => inView(entry));
      // The columns beside scroll; what names the row and its action do not.
      await page.locator('.table-wrap').evaluateAll((els) => els.forEach((el) => (el.scrollLeft = el.scrollWidth)));
      assert.ok(await inView(keep()), `${hash}: kept in view`);
      await shoot390(hash.slice(2));
    }

    await page.goto(`${server.base}/#/types/location`);
    const place = page.getByRole('table', { name: 'Locations listing' }).getByRole('link', { name: 'harbour' });
    await place.waitFor();
    await page.locator('.table-wrap').evaluate((el) => (el.scrollLeft = el.scrollWidth));
    assert.ok(await inView(place), 'the place stays beside the scrolled columns');
    await shoot390('locations');
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('About gives the program\'s version; Edit menus shows whole names', async () => {
  await page.goto(`${server.base}/#/browse/@home`);
  await page.locator('.who').getByRole('button', { name: 'About' }).click();
  const about = page.getByRole('dialog', { name: 'About' });
  const version = zar(root, ['version']).trim().split(/\s+/).find((w) => /^v?\d+\.\d+/.test(w));
  await about.getByText(`zar ${version}`, { exact: false }).waitFor();
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Edit menus' }).click();
  const group = page.locator('.menu-row > span:first-child', { hasText: 'Maintain' });
  await group.waitFor();
  assert.ok(await group.evaluate((el) => el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().width >= el.scrollWidth), 'the group name is shown whole');
  await page.getByRole('button', { name: 'Done' }).click();
});

test('a form names every field with a capital, as its type\'s own labels do', async () => {
  await page.goto(`${server.base}/#/file/@home/places/harbour.location`);
  const form = page.getByRole('form', { name: 'Locations fields' });
  await form.getByLabel('Address', { exact: true }).waitFor();
  // The type names no label for its geometry: the key is shown capitalised.
  await form.getByRole('group', { name: 'Geometry', exact: true }).waitFor();
});

test('a listing drops files removed beside it as soon as the server tells', async () => {
  await page.goto(`${server.base}/#/browse/@home/bulk`);
  await page.getByText('200 files').waitFor();
  for (let i = 0; i < 200; i++) rmSync(join(root, 'bulk', `f${String(i).padStart(3, '0')}.txt`));
  await page.getByRole('row').filter({ hasText: 'f000.txt' }).waitFor({ state: 'detached' });
  // A loaded machine may spread the removals over more than one of the watch's events.
  const left = page.getByRole('row').filter({ hasText: /f\d{3}\.txt/ });
  await until(async () => (await left.count()) === 0);
  assert.equal(await left.count(), 0);
});

test('a listing catches up after its event stream was cut, or lost events it had no room for', async () => {
  // The event streams run through the test, which can cut them, hold their reconnection,
  // or swallow what the server says, as a dropped network or a full queue would.
  let sockets = [];
  let hold = null;
  let swallow = false;
  await page.routeWebSocket(/\/api\/v1\/events\/ws$/, async (ws) => {
    if (hold) await hold.promise;
    const upstream = ws.connectToServer();
    upstream.onMessage((m) => swallow || ws.send(m));
    sockets.push(ws);
  });
  await page.goto(`${server.base}/#/browse/@home/cut`);
  await page.reload();
  await page.getByText('5 files').waitFor();
  await until(() => sockets.length > 0);
  const cookie = await signIn(server.base, 'admin', 'correct horse');
  const serverLists = async (name) => {
    const res = await fetch(`${server.base}/api/v1/browse?dir=${encodeURIComponent('@home/cut')}`, { headers: { Cookie: cookie } });
    return ((await res.json()).files ?? []).some((f) => f.name === name);
  };
  const row = (name) => page.getByRole('row').filter({ hasText: name });
  const offline = page.locator('.who').getByText('offline');

  // The streams are cut; the files go while the page cannot hear of it.
  let release;
  hold = { promise: new Promise((r) => (release = r)) };
  for (const ws of sockets) await ws.close();
  sockets = [];
  await offline.waitFor();
  for (const name of ['cut-1.txt', 'cut-2.txt']) rmSync(join(root, 'cut', name));
  await until(async () => !(await serverLists('cut-1.txt')) && !(await serverLists('cut-2.txt')), 30000);
  assert.equal(await row('cut-1.txt').count(), 1);
  hold = null;
  release();
  await offline.waitFor({ state: 'detached' });
  await row('cut-1.txt').waitFor({ state: 'detached' });
  assert.equal(await row('cut-2.txt').count(), 0);
  await page.getByText('3 files').waitFor();

  // The server had no room for the events and says so instead.
  swallow = true;
  for (const name of ['lost-1.txt', 'lost-2.txt']) rmSync(join(root, 'cut', name));
  await until(async () => !(await serverLists('lost-1.txt')) && !(await serverLists('lost-2.txt')), 30000);
  assert.equal(await row('lost-1.txt').count(), 1);
  swallow = false;
  for (const ws of sockets) ws.send(JSON.stringify({ event: 'resync', data: { topic: 'index' } }));
  await row('lost-1.txt').waitFor({ state: 'detached' });
  await page.getByText('1 file', { exact: true }).waitFor();
  assert.equal(await row('stays.txt').count(), 1);
});

test('no console errors beyond the refusals the journeys ask for', () => {
  // The sign-in page's first look (401) and the refused plain restore (409) are answers
  // the page shows in words.
  // Text files have no thumbnail, and the removed ones none any more; the listing draws
  // their icons for them.
  assert.deepEqual(problems.filter((p) => !/status of (401|409) /.test(p) && !/(404|500) .*\/api\/v1\/thumb\//.test(p)), []);
});
