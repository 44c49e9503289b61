// Tags, the listings of typed documents and canvases, a canvas board and the article
// form, end to end: headless Chromium against `zar serve` on a temporary project with
// sign-in on. The steps run in order on one browser and one server. Screenshots at
// 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, serve, signIn, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser, page, cookie;
const problems = [];
const dialogs = [];

async function api(method, path, body) {
  const res = await fetch(server.base + path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
    headers: { Cookie: cookie, Origin: server.base, 'Content-Type': 'application/json' },
  });
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${await res.clone().text()}`);
  return res.status === 204 ? null : res.json();
}

// 31 articles: three categories in turn and one without, dates a month apart.
const categories = ['food', 'travel', 'work'];
function article(i) {
  const n = String(i).padStart(2, '0');
  const doc = { title: `Article ${n}`, published: `2024-${String((i % 12) + 1).padStart(2, '0')}-01`, status: 'draft', authors: [i % 2 ? 'Ann' : 'Bo'], blocks: [{ type: 'text', text: `Body of ${n}` }] };
  if (i <= 30) doc.categories = [categories[i % 3]];
  return doc;
}

before(async () => {
  root = tempProject('zar-ui-docs-');
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'a.txt'), 'first\n');
  writeFileSync(join(root, 'notes', 'b.txt'), 'second\n');
  writeFileSync(join(root, 'loose.txt'), 'loose\n');
  writeFileSync(join(root, 'pic.png'), 'not really a picture\n');
  mkdirSync(join(root, 'arts'));
  for (let i = 1; i <= 31; i++) writeFileSync(join(root, 'arts', `a${String(i).padStart(2, '0')}.article`), JSON.stringify(article(i)) + '\n');
  // The article the form edits: an id and an unknown member on its block must survive.
  writeFileSync(
    join(root, 'arts', 'post.article'),
    JSON.stringify({
      title: 'Post',
      published: '2024-05-01',
      status: 'draft',
      keep: { me: true },
      blocks: [
        { id: 'intro', type: 'text', text: 'Old words', k: 1 },
        { type: 'file', file: '../pic.png', caption: 'A picture' },
      ],
    }) + '\n',
  );
  writeFileSync(
    join(root, 'board.canvas'),
    JSON.stringify({
      nodes: [
        { id: 'g', type: 'group', label: 'Plans', x: -40, y: -40, width: 620, height: 160 },
        { id: 't', type: 'text', text: 'Start here', x: 0, y: 0, width: 200, height: 60 },
        { id: 'f', type: 'file', file: 'notes/a.txt', x: 340, y: 0, width: 200, height: 60, color: '4' },
        { id: 'l', type: 'text', text: 'Far away', x: 1600, y: 900, width: 200, height: 60 },
      ],
      edges: [{ id: 'e', fromNode: 't', toNode: 'f', label: 'read' }],
    }),
  );
  writeFileSync(join(root, 'empty.canvas'), '{"nodes":[],"edges":[]}');
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['scan']);
  server = await serve(root);
  const session = await signIn(server.base, 'admin', 'correct horse');
  cookie = session;

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addCookies([{ name: cookie.split('=')[0], value: cookie.split('=').slice(1).join('='), url: server.base }]);
  page = await context.newPage();
  watchProblems(page, problems);
  // Leave prompts are answered by each step through `dialogs`; none may go unanswered.
  page.on('dialog', (d) => {
    const answer = dialogs.shift();
    if (answer === undefined) {
      problems.push(`unexpected dialog: ${d.message()}`);
      return d.dismiss();
    }
    answer.seen = d.message();
    return answer.accept ? d.accept() : d.dismiss();
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});


const side = () => page.locator('.side');
const firstCells = () => page.locator('table.listing tbody tr td:first-child').allTextContents();
const noSideways = async () => assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');

test('tags: a tag is made, a folder tagged, its files opened, the folder untagged and the tag deleted', async () => {
  await page.goto(server.base + '/');
  await side().locator('a', { hasText: 'Tags' }).click();
  await page.getByText('There are no tags yet.').waitFor();
  await page.getByLabel('New tag name').fill('Project');
  await page.getByLabel('Colour of the new tag').selectOption('teal');
  await page.getByRole('button', { name: 'Add tag' }).click();
  const detail = page.getByRole('region', { name: 'Tag Project' });
  await detail.getByText('No path carries this tag.').waitFor();

  await detail.getByLabel('Path to tag').fill('@home/nowhere');
  await detail.getByRole('button', { name: 'Tag path' }).click();
  await page.locator('.note.error', { hasText: /not/ }).first().waitFor();
  await detail.getByLabel('Path to tag').fill('notes');
  await detail.getByRole('button', { name: 'Tag path' }).click();
  await detail.locator('.members a', { hasText: '@home/notes' }).waitFor();
  await detail.getByRole('link', { name: '@home/notes/b.txt' }).waitFor();
  const listed = await detail.getByRole('list', { name: 'Files tagged Project' }).getByRole('link').allTextContents();
  assert.deepEqual(listed, ['@home/notes/a.txt', '@home/notes/b.txt']);
  const [tag] = await api('GET', '/api/v1/tags');
  assert.deepEqual([tag.name, tag.color], ['Project', 'teal']);
  await page.screenshot({ path: join(out, 'tags-1280.png'), fullPage: true });

  // A file of the tag opens its page; its tag bar leads back to the tag.
  await detail.getByRole('link', { name: '@home/notes/b.txt' }).click();
  await page.getByLabel('Text of b.txt').waitFor();
  await page.locator('.tags .tag a', { hasText: 'Project' }).click();
  await detail.locator('.members a', { hasText: '@home/notes' }).waitFor();

  await detail.getByRole('button', { name: 'Untag @home/notes' }).click();
  await detail.getByText('No path carries this tag.').waitFor();
  await detail.getByText('No indexed file carries this tag.').waitFor();
  assert.deepEqual((await api('GET', '/api/v1/tags/index')).direct, {});

  await page.getByRole('button', { name: 'Delete tag Project' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete tag' }).click();
  await page.getByText('There are no tags yet.').waitFor();
  assert.deepEqual(await api('GET', '/api/v1/tags'), []);
});

test('the articles listing sorts by a column, filters by a facet and pages', async () => {
  await side().locator('a', { hasText: 'Articles' }).click();
  const table = page.getByRole('table', { name: 'Articles listing' });
  await table.waitFor();
  assert.deepEqual(
    await table.locator('thead th').allTextContents(),
    ['Article', 'Published', 'Status', 'Authors', 'Categories', 'Modified'].map((h, i) => (i === 5 ? `${h} ↓` : h)),
  );
  await page.getByText('Documents 1–25 of 32').waitFor();

  await table.getByRole('button', { name: 'Article' }).click();
  await until(async () => (await firstCells())[0] === 'Article 01');
  assert.equal(await table.locator('th', { hasText: 'Article' }).getAttribute('aria-sort'), 'ascending');
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByText('Documents 26–32 of 32').waitFor();
  assert.deepEqual(await firstCells(), ['Article 26', 'Article 27', 'Article 28', 'Article 29', 'Article 30', 'Article 31', 'Post']);
  await page.getByRole('button', { name: 'Previous' }).click();
  await page.getByText('Documents 1–25 of 32').waitFor();
  await table.getByRole('button', { name: 'Article' }).click();
  await until(async () => (await firstCells())[0] === 'Post');
  assert.equal(await table.locator('th', { hasText: 'Article' }).getAttribute('aria-sort'), 'descending');

  // Text sorts as text: "Ann" before "Bo", then the title order breaks no tie by itself.
  await table.getByRole('button', { name: 'Published' }).click();
  await until(async () => (await table.locator('tbody tr td:nth-child(2)').first().textContent()) === '2024-01-01');

  await page.getByLabel('Categories').selectOption('food');
  await until(async () => (await firstCells()).length === 10);
  assert.ok((await table.locator('tbody td:nth-child(5)').allTextContents()).every((c) => c === 'food'));
  assert.ok(page.url().includes('facet=categories') && page.url().includes('value=food'));
  // Documents without categories: the type's none token.
  await page.getByLabel('Categories').selectOption({ label: '(none) (2)' });
  await until(async () => JSON.stringify((await firstCells()).sort()) === JSON.stringify(['Article 31', 'Post']));
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(out, 'articles-390.png'), fullPage: true });
  await noSideways();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('button', { name: 'Show all' }).click();
  await page.getByText('Documents 1–25 of 32').waitFor();
  await page.screenshot({ path: join(out, 'articles-1280.png'), fullPage: true });

  // Back returns to the filtered rows, which the address holds.
  await page.goBack();
  await until(async () => (await firstCells()).length === 2);
  await page.getByRole('link', { name: 'Post' }).click();
  await page.getByRole('form', { name: 'Articles fields' }).waitFor();
});

test('the article form edits its blocks, takes Published from a date input and Status from its values', async () => {
  const form = page.getByRole('form', { name: 'Articles fields' });
  const saved = () => JSON.parse(readFileSync(join(root, 'arts', 'post.article'), 'utf8'));
  const published = form.getByLabel('Published', { exact: true });
  assert.equal(await published.getAttribute('type'), 'date');
  assert.equal(await published.inputValue(), '2024-05-01');
  const status = form.getByLabel('Status');
  assert.deepEqual(await status.locator('option').allTextContents(), ['', 'draft', 'published']);

  await form.getByLabel('Text of block 1').fill('New words');
  await published.fill('2025-03-04');
  await status.selectOption('published');
  await form.getByRole('button', { name: 'Add file block' }).click();
  await form.getByRole('group', { name: 'Block 3' }).getByLabel('File', { exact: true }).fill('notes/a.txt');
  await form.getByRole('group', { name: 'Block 3' }).getByLabel('Caption').fill('The first note');
  await form.getByRole('button', { name: 'Move block 3 up' }).click();

  // Leaving with the changes asks first; staying keeps them.
  const ask = { accept: false };
  dialogs.push(ask);
  await side().locator('a', { hasText: 'Files' }).click();
  await until(() => ask.seen !== undefined);
  assert.equal(await form.getByLabel('Text of block 1').inputValue(), 'New words');

  await form.getByRole('button', { name: 'Save' }).click();
  await until(() => saved().status === 'published');
  assert.deepEqual(saved(), {
    title: 'Post',
    published: '2025-03-04',
    status: 'published',
    keep: { me: true },
    blocks: [
      { id: 'intro', type: 'text', text: 'New words', k: 1 },
      { type: 'file', file: 'notes/a.txt', caption: 'The first note' },
      { type: 'file', file: '../pic.png', caption: 'A picture' },
    ],
  });
  await form.getByRole('button', { name: 'Save' }).and(page.locator(':disabled')).waitFor();

  // A file block without its file is refused by the type, and the form says where.
  const before = readFileSync(join(root, 'arts', 'post.article'), 'utf8');
  await form.getByRole('button', { name: 'Add file block' }).click();
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByRole('alert').getByText(/Each file block needs a file\./).waitFor();
  assert.equal(readFileSync(join(root, 'arts', 'post.article'), 'utf8'), before);
  await form.getByRole('button', { name: 'Remove block 4' }).click();
  await form.getByRole('button', { name: 'Save' }).and(page.locator(':disabled')).waitFor();
  await page.screenshot({ path: join(out, 'article-1280.png'), fullPage: true });
});

test('a free-text publication date stays a text', async () => {
  writeFileSync(join(root, 'arts', 'old.article'), JSON.stringify({ title: 'Old', published: 'Spring 1999', blocks: [] }) + '\n');
  await page.goto(server.base + '/#/file/%40home/arts/old.article');
  const published = page.getByRole('form', { name: 'Articles fields' }).getByLabel('Published', { exact: true });
  await published.waitFor();
  assert.equal(await published.getAttribute('type'), null);
  assert.equal(await published.inputValue(), 'Spring 1999');
  await page.getByText('This article has no blocks yet.').waitFor();
});

test('canvases are listed; a board shows its cards, edge and group, and pans and zooms', async () => {
  await page.goto(server.base + '/');
  await side().locator('a', { hasText: 'Canvases' }).click();
  const table = page.getByRole('table', { name: 'Canvases listing' });
  await table.waitFor();
  await table.getByRole('button', { name: 'Canvas' }).click();
  await until(async () => JSON.stringify(await firstCells()) === JSON.stringify(['board.canvas', 'empty.canvas']));
  await table.getByRole('button', { name: 'Cards' }).click();
  await until(async () => (await firstCells())[0] === 'empty.canvas');
  await table.getByRole('button', { name: 'Cards' }).click();
  await until(async () => (await firstCells())[0] === 'board.canvas');
  await page.getByRole('link', { name: 'board.canvas' }).click();

  const board = page.getByRole('group', { name: 'Canvas board' });
  await page.locator('.cv-text .cv-body', { hasText: 'Start here' }).waitFor();
  await page.locator('.cv-file.cv-color-4 .cv-body', { hasText: 'notes/a.txt' }).waitFor();
  await page.locator('.cv-group text', { hasText: 'Plans' }).waitFor();
  await page.locator('.cv-edge text', { hasText: 'read' }).waitFor();
  assert.match(await page.locator('.cv-edge path').getAttribute('d'), /^M 200 30 C /, 'the edge leaves the right side of the text card');
  // The whole board is in view at first: the far card too.
  const inView = () =>
    page.evaluate(() => {
      const svg = document.querySelector('svg.board').getBoundingClientRect();
      return [...document.querySelectorAll('.cv-node > rect')].every((r) => {
        const b = r.getBoundingClientRect();
        return b.left >= svg.left - 1 && b.right <= svg.right + 1 && b.top >= svg.top - 1 && b.bottom <= svg.bottom + 1;
      });
    });
  assert.ok(await inView(), 'the first view fits the board');
  const world = page.locator('g.cv-world');
  const transform = async () => (await world.getAttribute('transform')).match(/-?[\d.]+/g).map(Number);
  const [tx, ty, s] = await transform();
  await page.screenshot({ path: join(out, 'canvas-1280.png'), fullPage: true });

  const box = await board.boundingBox();
  await page.mouse.move(box.x + 20, box.y + box.height - 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + box.height - 60, { steps: 5 });
  await page.mouse.up();
  const [tx2, ty2, s2] = await transform();
  assert.deepEqual([Math.round(tx2 - tx), Math.round(ty2 - ty), s2], [100, -40, s]);

  await page.getByRole('button', { name: 'Zoom in' }).click();
  assert.ok((await transform())[2] > s, 'the button zooms in');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const before = (await transform())[2];
  await page.mouse.wheel(0, 300);
  await until(async () => (await transform())[2] < before);
  await page.getByRole('button', { name: 'Fit' }).click();
  assert.deepEqual(await transform(), [tx, ty, s]);

  // A click without a drag still opens the file card's file.
  await page.locator('.cv-file .cv-body', { hasText: 'notes/a.txt' }).click();
  await page.getByLabel('Text of a.txt').waitFor();
  await page.goBack();
  await board.waitFor();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('button', { name: 'Fit' }).click();
  assert.ok(await inView(), 'the board fits a narrow screen');
  await page.screenshot({ path: join(out, 'canvas-390.png'), fullPage: true });
  await noSideways();
  await page.goto(server.base + '/#/tags');
  await page.getByLabel('New tag name').waitFor();
  await noSideways();
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the page broke no policy and threw nothing', async () => {
  // Tagging a path that is not in the project (404) and the refused file block (422)
  // were refused on purpose; anything else logged is a fault.
  const unexpected = problems.filter((p) => !/status of (404|422) /.test(p));
  assert.deepEqual(unexpected, []);
  assert.deepEqual(dialogs, []);
});
