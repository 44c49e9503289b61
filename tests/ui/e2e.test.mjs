// The browser interface end to end: headless Chromium against `zar serve` on a
// temporary project with sign-in on. One browser and one server serve every step;
// the steps run in order and build on each other. Screenshots at 1280 and 390 px go
// to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, needChromium, removeTree, screenshotDir, serve, signIn, tempProject, until, watchProblems, zar } from './harness.mjs';
import { png, wav } from './fixtures.mjs';

needChromium();

const out = screenshotDir();
let root, server, browser, page, cookie;
const problems = [];

// The second client: the HTTP API with its own session, as another browser would use it.
async function other(method, path, body, headers = {}) {
  const res = await fetch(server.base + path, {
    method,
    body,
    headers: { Cookie: cookie, Origin: server.base, ...headers },
  });
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${await res.clone().text()}`);
  return res;
}



before(async () => {
  root = tempProject('zar-ui-');
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'hello.txt'), 'hello from the browser suite\n');
  writeFileSync(
    join(root, 'board.canvas'),
    JSON.stringify({
      nodes: [
        { id: 't', type: 'text', text: 'Start here', x: 0, y: 0, width: 200, height: 60 },
        { id: 'f', type: 'file', file: 'notes/hello.txt', x: 300, y: 0, width: 200, height: 60 },
        { id: 'g', type: 'file', file: 'notes/gone.txt', x: 0, y: 120, width: 200, height: 60 },
      ],
      edges: [{ id: 'e', fromNode: 't', toNode: 'f', label: 'read' }],
    }),
  );
  writeFileSync(join(root, 'tone.wav'), wav());
  mkdirSync(join(root, 'pics'));
  writeFileSync(join(root, 'pics', 'ramp.png'), png());
  writeFileSync(join(root, 'notes', 'shopping.note'), '{"title":"Untitled","body":"","extra":{"keep":true}}\n');
  writeFileSync(join(root, 'notes', 'target.txt'), 'linked to\n');
  writeFileSync(join(root, 'notes', 'plan.md'), '# Plan\n\nShip the *interface*.\n\n<script>alert(1)</script>\n');
  mkdirSync(join(root, 'events'));
  writeFileSync(join(root, 'events', 'trip.event'), '{"title":"Trip","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],"place":"harbour.location","files":[{"file":"../pics/ramp.png"}]}\n');
  writeFileSync(join(root, 'events', 'harbour.location'), '{"title":"Harbour","geometry":{"type":"Point","coordinates":[23.6461,37.9422]}}\n');
  writeFileSync(join(root, 'site.sitetree'), '{"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]}');
  mkdirSync(join(root, 'many'));
  for (let i = 0; i < 105; i++) writeFileSync(join(root, 'many', `f${String(i).padStart(3, '0')}.txt`), `file ${i}\n`);
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['scan']);
  zar(root, ['link', 'notes/target.txt', 'to-target']);
  server = await serve(root);
  const session = await signIn(server.base, 'admin', 'correct horse');
  cookie = session;

  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  watchProblems(page, problems);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});


const row = (name) => page.locator('.rows .row', { has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });

test('sign-in refuses a wrong password, then lets the user in', async () => {
  await page.goto(server.base + '/');
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Wrong name or password.').waitFor();
  await page.getByLabel('Password').fill('correct horse');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.brand-name').getByText(/zar-ui-/).waitFor();
  await row('notes').waitFor();
});

test('browsing: folders, breadcrumbs, keyboard and paging', async () => {
  await row('notes').locator('.name').click();
  await row('hello.txt').waitFor();
  assert.deepEqual(await page.locator('.crumbs a').allTextContents(), ['home', 'notes']);
  // The keyboard alone: to the second row (plan.md after hello.txt) and open it.
  await page.locator('.rows').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.locator('.zar-md h1', { hasText: 'Plan' }).waitFor();
  // Raw HTML in Markdown is shown as text, never run.
  assert.match(await page.locator('.zar-md').textContent(), /<script>alert\(1\)<\/script>/);
  await page.locator('.crumbs a', { hasText: 'home' }).click();
  await row('many').locator('.name').click();
  await page.getByText('105 files', { exact: true }).waitFor();
  // The last file is on the second page of the server's answers, fetched once the
  // keyboard brings its row on screen.
  await page.locator('.rows').focus();
  await page.keyboard.press('End');
  await row('f104.txt').waitFor();
  await row('f000.txt').waitFor({ state: 'detached' });
  await page.keyboard.press('Backspace');
  await row('notes').waitFor();
});

test('search finds a file by its text, explains the syntax and shows query errors', async () => {
  await page.getByRole('button', { name: 'Search help' }).click();
  await page.getByRole('dialog', { name: 'Search help' }).getByText('size:10KB..2MB').waitFor();
  await page.getByRole('button', { name: 'Close' }).click();
  await page.getByLabel('Search', { exact: true }).fill('size:abc');
  await page.keyboard.press('Enter');
  await page.getByRole('alert').getByText(/invalid size range/).waitFor();
  await page.getByLabel('Search', { exact: true }).fill('browser suite');
  await page.keyboard.press('Enter');
  const hit = page.locator('.hit', { hasText: 'hello.txt' });
  await hit.locator('.snippet', { hasText: 'hello from the browser suite' }).waitFor();
  await hit.locator('a.name').click();
  await page.getByLabel('Text of hello.txt').waitFor();
});

test('editing saves with the version read; a stale save says so and reloads', async () => {
  const editor = page.getByLabel('Text of hello.txt');
  await editor.fill('edited in the browser\n');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.note', { hasText: 'Saved.' }).waitFor();
  assert.equal(readFileSync(join(root, 'notes', 'hello.txt'), 'utf8'), 'edited in the browser\n');

  await editor.fill('my unsaved words\n');
  await other('PUT', '/api/v1/content/notes/hello.txt', 'saved by someone else\n');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('alert').getByText('Not saved: this file changed on disk since you opened it.').waitFor();
  assert.equal(readFileSync(join(root, 'notes', 'hello.txt'), 'utf8'), 'saved by someone else\n');
  await page.getByRole('alert').getByRole('button', { name: 'Reload' }).click();
  await page.waitForFunction(() => document.querySelector('textarea')?.value === 'saved by someone else\n');
});

test('a file made by a second client appears without reload', async () => {
  await page.locator('.crumbs a', { hasText: 'notes' }).click();
  await row('hello.txt').waitFor();
  await other('POST', '/api/v1/fs/create', JSON.stringify({ dir: 'notes', name: 'fresh.txt' }), { 'Content-Type': 'application/json' });
  await row('fresh.txt').waitFor({ timeout: 5000 });
});

test('copy runs in the background; trash and restore bring a file back', async () => {
  await row('hello.txt').locator('input[type=checkbox]').check();
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.getByLabel('Destination folder').fill('@home/many');
  await page.getByRole('dialog').getByRole('button', { name: 'Copy' }).click();
  await page.locator('.note', { hasText: 'Copied 1 item.' }).waitFor();
  assert.ok(existsSync(join(root, 'many', 'hello.txt')));

  await row('fresh.txt').locator('input[type=checkbox]').check();
  await page.getByRole('button', { name: 'Trash', exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Move to trash' }).click();
  await row('fresh.txt').waitFor({ state: 'detached' });
  assert.ok(!existsSync(join(root, 'notes', 'fresh.txt')));

  await page.locator('.side a', { hasText: 'Trash' }).click();
  await page.getByLabel('Select @home/notes/fresh.txt').check();
  await page.getByRole('button', { name: 'Restore' }).click();
  await page.locator('.note', { hasText: 'Restored @home/notes/fresh.txt.' }).waitFor();
  assert.ok(existsSync(join(root, 'notes', 'fresh.txt')));
});

test('tags on a file, and a bookmark that leads back to its folder', async () => {
  await page.locator('.side a', { hasText: 'Home' }).click();
  await row('notes').locator('.name').click();
  await row('hello.txt').locator('.name').click();
  await page.getByRole('button', { name: '+ Tag' }).click();
  await page.getByLabel('Tag name').fill('urgent');
  await page.getByRole('dialog').getByRole('button', { name: 'Add' }).click();
  await page.locator('.tag', { hasText: 'urgent' }).waitFor();
  const tagged = await (await other('GET', '/api/v1/path-tags/notes/hello.txt')).json();
  assert.deepEqual(tagged.map((t) => t.name), ['urgent']);
  await page.getByRole('button', { name: 'Remove tag urgent' }).click();
  await page.locator('.tag', { hasText: 'urgent' }).waitFor({ state: 'detached' });

  await page.locator('.crumbs a', { hasText: 'notes' }).click();
  await page.getByRole('button', { name: 'Bookmark' }).click();
  const mark = page.locator('.bookmarks a', { hasText: 'notes' });
  await mark.waitFor();
  await page.locator('.crumbs a', { hasText: 'home' }).click();
  await row('many').waitFor();
  await mark.click();
  await row('hello.txt').waitFor();
  await page.getByRole('button', { name: 'Remove bookmark notes' }).click();
  await mark.waitFor({ state: 'detached' });
});

test('menus lead to their screens and leave out those this interface lacks; a renamed group stays, a stale change says so', async () => {
  const side = page.locator('.side');
  await side.locator('a', { hasText: 'Files' }).click();
  await row('notes').waitFor();
  for (const name of ['Overview', 'Tags', 'Scan', 'Canvases', 'Trash', 'Sync', 'Config', 'Extensions']) await side.getByRole('link', { name, exact: true }).waitFor();

  const rename = async (from, to) => {
    await page.getByRole('button', { name: `Rename ${from}` }).click();
    await page.getByRole('dialog').getByLabel('Name', { exact: true }).fill(to);
    await page.getByRole('dialog').getByRole('button', { name: 'Rename' }).click();
  };
  await page.getByRole('button', { name: 'Edit menus' }).click();
  await rename('Maintain', 'Upkeep');
  await page.getByRole('button', { name: 'Rename Upkeep' }).waitFor();
  await page.reload();
  await side.locator('.menu-group h2', { hasText: 'Upkeep' }).waitFor();
  const stored = () => JSON.parse(readFileSync(join(root, '.zevarizov', 'menus.json'), 'utf8')).menu.find((n) => n.group === 'group:maintain').label;
  assert.equal(stored(), 'Upkeep');

  await page.getByRole('button', { name: 'Edit menus' }).click();
  const { layout } = await (await other('GET', '/api/v1/menus')).json();
  layout.menu.find((n) => n.group === 'group:maintain').label = 'Care';
  await other('PATCH', '/api/v1/menus', JSON.stringify(layout), { 'Content-Type': 'application/json' });
  await rename('Upkeep', 'Mine');
  await page.getByRole('alert').getByText('Not saved: the menus were changed elsewhere').waitFor();
  assert.equal(stored(), 'Care');
  await page.getByRole('alert').getByRole('button', { name: 'Reload' }).click();
  await page.getByRole('button', { name: 'Rename Care' }).waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
});

test('a site tree compiles with its result shown, and previews live', async () => {
  await page.goto(server.base + '/#/file/%40home/site.sitetree');
  await page.getByText('not compiled yet').waitFor();
  await page.getByRole('button', { name: 'Compile site' }).click();
  await page.locator('.note', { hasText: 'Site compiled into site.' }).waitFor();
  await page.getByText('compiled into site, up to date').waitFor();
  const href = await page.getByRole('link', { name: 'Open compiled site' }).getAttribute('href');
  assert.equal(href, '/api/v1/site/site/index.html');
  assert.match(await (await other('GET', href)).text(), /<title>Home<\/title>/);
  await page.getByRole('button', { name: 'Live preview' }).click();
  await page.frameLocator('iframe.live').locator('nav a', { hasText: 'Home' }).waitFor();
});

test('a link shows its target, and says so when the target goes', async () => {
  await page.goto(server.base + '/#/file/%40home/to-target');
  await page.getByText('The target is there.').waitFor();
  await page.locator('.linkpanel a', { hasText: '@home/notes/target.txt' }).waitFor();
  await other('POST', '/api/v1/fs/trash', JSON.stringify({ paths: ['notes/target.txt'] }), { 'Content-Type': 'application/json' });
  await page.getByText('The target is missing: the link is broken.').waitFor();

  const retarget = async (to) => {
    await page.getByRole('dialog').getByLabel('Target').fill(to);
    await page.getByRole('dialog').getByRole('button', { name: 'Retarget' }).click();
  };
  await page.getByRole('button', { name: 'Retarget' }).click();
  await retarget('@home/notes/hello.txt');
  await page.locator('.linkpanel a', { hasText: '@home/notes/hello.txt' }).waitFor();
  await page.getByText('The target is there.').waitFor();

  // A second client points the link elsewhere while the dialog is open: the change
  // made from the version on screen is refused, and the other one stays.
  await page.getByRole('button', { name: 'Retarget' }).click();
  const version = (await other('GET', '/api/v1/content/to-target')).headers.get('x-zar-version');
  await other('POST', '/api/v1/fs/link-retarget', JSON.stringify({ link: 'to-target', target: 'notes/plan.md' }), { 'Content-Type': 'application/json', 'If-Match': version });
  await retarget('@home/notes/shopping.note');
  await page.getByRole('alert').getByText('Not retargeted: this link changed on disk since you opened it.').waitFor();
  assert.match((await (await other('GET', '/api/v1/link-resolve/to-target')).json()).target, /notes\/plan\.md$/);
  await page.getByRole('alert').getByRole('button', { name: 'Reload' }).click();
  await page.locator('.linkpanel a', { hasText: 'notes/plan.md' }).waitFor();
  await page.getByRole('alert').waitFor({ state: 'detached' });
});

test('a note is edited as its type\'s form, keeping the members the form does not show', async () => {
  await page.goto(server.base + '/#/file/%40home/notes/shopping.note');
  await page.getByLabel('Title').fill('Shopping');
  await page.getByLabel('body').fill('milk');
  await page.getByRole('button', { name: 'Save' }).click();
  // The message of the text save above may still be on screen, so the file itself is
  // what says the save is done.
  const note = join(root, 'notes', 'shopping.note');
  await until(() => readFileSync(note, 'utf8').includes('Shopping'));
  assert.deepEqual(JSON.parse(readFileSync(note, 'utf8')), { title: 'Shopping', body: 'milk', extra: { keep: true } });
  await page.getByRole('button', { name: 'Save' }).and(page.locator(':disabled')).waitFor();
});

test('typed fields beyond text: a number and a date are saved, a value the type refuses is shown at its field', async () => {
  const saved = (name) => JSON.parse(readFileSync(join(root, 'events', name), 'utf8'));
  await page.goto(server.base + '/#/file/%40home/events/harbour.location');
  await page.getByLabel('Latitude').fill('38.5');
  await page.getByLabel('Longitude').fill('-24.25');
  await page.getByRole('button', { name: 'Save' }).click();
  await until(() => saved('harbour.location').geometry.coordinates[1] === 38.5);
  assert.deepEqual(saved('harbour.location').geometry, { type: 'Point', coordinates: [-24.25, 38.5] });
  // The file is written before the form hears back; leaving before that would be asked about.
  await page.getByRole('button', { name: 'Save' }).and(page.locator(':disabled')).waitFor();

  await page.goto(server.base + '/#/file/%40home/events/trip.event');
  const when = page.locator('fieldset', { has: page.locator('legend', { hasText: 'when' }) });
  await when.getByLabel('To').fill('2026-09-08T18:30');
  await page.getByRole('button', { name: 'Save' }).click();
  // The input is in the browser's time zone; the document keeps the UTC instant.
  const end = await page.evaluate(() => new Date('2026-09-08T18:30').toISOString().replace('.000Z', 'Z'));
  await until(() => saved('trip.event').when[0].end === end);
  assert.deepEqual(saved('trip.event').when, [{ start: '2026-09-07T09:00:00Z', end }]);
  assert.equal(saved('trip.event').place, 'harbour.location');

  const before = readFileSync(join(root, 'events', 'trip.event'), 'utf8');
  await when.getByLabel('To').fill('2026-09-01T08:00');
  await page.getByRole('button', { name: 'Save' }).click();
  await when.getByRole('alert').getByText(/The end is before the start\. \(could not read document\)/).waitFor();
  await page.screenshot({ path: join(out, 'fields-1280.png'), fullPage: true });
  assert.equal(readFileSync(join(root, 'events', 'trip.event'), 'utf8'), before);
});

test('a canvas is drawn with its cards; file cards lead to their file', async () => {
  // The refused time above is still an unsaved change of the form: leaving asks first.
  const asked = new Promise((resolve) => page.once('dialog', (d) => (resolve(d.message()), d.accept())));
  await page.goto(server.base + '/#/file/%40home/board.canvas');
  assert.match(await asked, /unsaved changes/);
  await page.locator('.cv-body', { hasText: 'Start here' }).waitFor();
  await page.locator('.cv-broken .cv-body', { hasText: 'notes/gone.txt (missing)' }).waitFor();
  await page.locator('.cv-edge text', { hasText: 'read' }).waitFor();
  await page.locator('.cv-file:not(.cv-broken) .cv-body', { hasText: 'notes/hello.txt' }).click();
  await page.getByLabel('Text of hello.txt').waitFor();
});

test('audio plays in the browser\'s player from the content route', async () => {
  await page.goto(server.base + '/#/file/%40home/tone.wav');
  await page.locator('audio.player').waitFor();
  // Metadata loaded means the bytes came through under the page's policy.
  await page.waitForFunction(() => {
    const a = document.querySelector('audio');
    return a !== null && a.readyState >= 1 && Math.abs(a.duration - 0.25) < 0.01;
  });
});

// True once the image has decoded: a thumbnail or render that came through the policy.
const drawn = (selector) => page.waitForFunction((s) => (document.querySelector(s)?.naturalWidth ?? 0) > 0, selector);

test('pictures: a thumbnail in the listing, a drawn preview with its camera facts, and a folder cover', async () => {
  await page.goto(server.base + '/#/browse/%40home/pics');
  await row('ramp.png').locator('.thumb.shown').waitFor();
  await drawn('.row .thumb.shown img');
  await row('ramp.png').locator('.name').click();
  const preview = page.getByRole('img', { name: 'ramp.png' });
  await preview.waitFor();
  assert.match(await preview.getAttribute('src'), /^\/api\/v1\/render\/%40home\/pics\/ramp\.png\?edge=\d+$/);
  await drawn('.picture figure img');
  await page.getByLabel('Camera facts').getByText('No camera facts recorded.').waitFor();
  await page.screenshot({ path: join(out, 'picture-1280.png'), fullPage: true });

  await page.getByRole('button', { name: 'Use as folder cover' }).click();
  await page.getByRole('button', { name: 'Remove folder cover' }).waitFor();
  assert.deepEqual(await (await other('GET', '/api/v1/covers')).json(), { '@home/pics': ['@home/pics/ramp.png'] });
  await page.locator('.crumbs a', { hasText: 'home' }).click();
  const cover = row('pics').locator('.thumb.shown img');
  await cover.waitFor();
  assert.equal(await cover.getAttribute('src'), '/api/v1/thumb/%40home/pics/ramp.png');
  await drawn('.row .thumb.shown img[src="/api/v1/thumb/%40home/pics/ramp.png"]');
  await page.screenshot({ path: join(out, 'covers-1280.png'), fullPage: true });
});

test('a document type with an icon template gets a thumbnail painted by the browser, kept by the server', async () => {
  const puts = [];
  const onRequest = (r) => r.method() === 'PUT' && r.url().includes('/api/v1/thumb/') && puts.push(r.url());
  page.on('request', onRequest);
  try {
    await page.goto(server.base + '/#/browse/%40home/events');
    await row('harbour.location').locator('.thumb.shown').waitFor();
    await row('trip.event').locator('.thumb.shown').waitFor();
    // Both pictures, not only the first: each is read back pixel by pixel below.
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('.row .thumb.shown img')];
      return imgs.length >= 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    await until(() => puts.length === 2);
    // Painted from the template, not a blank canvas: the location on the template's dark
    // ground, the event over its cover picture (the blue corner of the colour ramp),
    // which an SVG image can only show when it was inlined; both with a white title.
    const tones = await page.evaluate(() =>
      ['harbour.location', 'trip.event'].map((name) => {
        const img = [...document.querySelectorAll('.row')].find((r) => r.textContent.includes(name)).querySelector('.thumb img');
        const c = document.createElement('canvas');
        [c.width, c.height] = [img.naturalWidth, img.naturalHeight];
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let light = 0;
        for (let i = 0; i < px.length; i += 4) light = Math.min(px[i], px[i + 1], px[i + 2]) > light ? Math.min(px[i], px[i + 1], px[i + 2]) : light;
        return { size: [c.width, c.height], corner: [...px.slice(0, 3)], light };
      }),
    );
    const [place, trip] = tones;
    assert.ok(place.corner.every((v) => v < 60) && place.light > 200, JSON.stringify(place));
    assert.ok(trip.corner[2] > 110 && trip.corner[0] < 80 && trip.light > 200, JSON.stringify(trip));
    assert.deepEqual([place.size, trip.size], [[256, 256], [256, 256]]);
    const res = await other('GET', '/api/v1/thumb/events/trip.event');
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    const jpeg = Buffer.from(await res.arrayBuffer());
    assert.deepEqual([jpeg[0], jpeg[1]], [0xff, 0xd8]);
    // A 256 by 256 picture: the frame header (SOF0 or SOF2) holds height and width.
    const sof = jpeg.findIndex((b, i) => b === 0xff && (jpeg[i + 1] === 0xc0 || jpeg[i + 1] === 0xc2));
    assert.deepEqual([jpeg.readUInt16BE(sof + 5), jpeg.readUInt16BE(sof + 7)], [256, 256]);

    puts.length = 0;
    await page.reload();
    await row('harbour.location').locator('.thumb.shown').waitFor();
    await row('trip.event').locator('.thumb.shown').waitFor();
    assert.deepEqual(puts, [], 'the second listing takes the stored thumbnails');
    await page.screenshot({ path: join(out, 'painted-1280.png'), fullPage: true });
  } finally {
    page.off('request', onRequest);
  }
});

test('readable at 1280 and 390 px', async () => {
  await page.goto(server.base + '/#/browse/%40home/notes');
  await row('hello.txt').waitFor();
  await page.screenshot({ path: join(out, 'browse-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await row('hello.txt').waitFor();
  await page.screenshot({ path: join(out, 'browse-390.png'), fullPage: true });
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');
  await row('plan.md').locator('.name').click();
  await page.locator('.zar-md h1').waitFor();
  await page.screenshot({ path: join(out, 'file-390.png'), fullPage: true });
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: join(out, 'file-1280.png'), fullPage: true });
  console.log(`screenshots in ${out}`);
});

test('sign-out returns to the sign-in form; the page broke no policy and threw nothing', async () => {
  await page.getByRole('button', { name: /Sign out/ }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  // The wrong password (401), the bad query (400), the stale save and retarget (409)
  // and the refused field (422) above were refused on purpose, and files without a
  // thumbnail (an empty file, a link, a sound) answer 404 to the listing; anything
  // else logged is a fault.
  const unexpected = problems.filter((p) => !/status of (400|401|409|422) /.test(p) && !/status of 404 .*\/api\/v1\/thumb\//.test(p));
  assert.deepEqual(unexpected, []);
});
