// Shared rooms on the Sync screen end to end: two projects, each served by `zar serve`
// and used from its own Chromium page, and a real `zar hub serve` on 127.0.0.1 between
// them. One person sets an identity, creates a room for a volume and invites; the other
// joins from the pasted link and gets the room's files; the other's change stands in the
// owner's activity feed by name, and the owner removes the member who left and closes
// the room. Screenshots at 1280 and 390 px
// go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchChromium, needChromium, removeTree, screenshotDir, serve, tempProject, until, watchProblems, zar, zarBinary } from './harness.mjs';

needChromium();

const out = screenshotDir();
const dirs = [];
const problems = [];
let hub, hubURL, browser, relay;
const people = {};

// Each person's own XDG folders, so neither reads the other's (or the machine's) state.
process.env.XDG_CONFIG_HOME = tempDir('zar-ui-rooms-xdg-');
process.env.XDG_CACHE_HOME = tempDir('zar-ui-rooms-cache-');

function tempDir(prefix) {
  const d = tempProject(prefix);
  dirs.push(d);
  return d;
}

async function startHub() {
  const data = tempDir('zar-ui-hub-');
  const port = await freePort();
  const child = spawn(zarBinary(), ['hub', 'serve', '--data', join(data, 'hub-data'), '--listen', `127.0.0.1:${port}`], { cwd: data, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  await until(() => {
    if (child.exitCode !== null) throw new Error(`hub exited: ${log}`);
    return /hub: listening on \S+\n/.test(log);
  }, 30000);
  return { url: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.kill('SIGTERM')))) };
}

// Stands between the members and the hub, so a journey can hold the members' blob
// downloads and look at a sync while it is under way. Room sockets pass straight through.
async function startRelay(target) {
  const port = await freePort();
  const relay = { url: `http://127.0.0.1:${port}`, holding: false, held: [] };
  // Every socket either side of the relay, so stopping it ends the room sockets too:
  // a half-closed one would otherwise keep the relay, and this process, waiting.
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.once('close', () => sockets.delete(s));
  };
  const forward = (req, res) => {
    const up = request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers: req.headers, agent: false }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    if (req.method === 'GET' || req.method === 'HEAD') up.end();
    else req.pipe(up);
  };
  const server = createServer((req, res) => {
    // A blob's bytes, not its upload status.
    if (relay.holding && req.method === 'GET' && /^\/hub\/v1\/blobs\/[^/?]+(\?|$)/.test(req.url)) {
      req.resume();
      relay.held.push(() => forward(req, res));
    } else forward(req, res);
  });
  server.on('connection', track);
  server.on('upgrade', (req, socket, head) => {
    const up = connect(target, '127.0.0.1', () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      up.write(lines.join('\r\n') + '\r\n\r\n');
      up.write(head);
      socket.pipe(up).pipe(socket);
    });
    track(up);
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  relay.release = () => {
    relay.holding = false;
    for (const go of relay.held.splice(0)) go();
  };
  relay.stop = () => {
    relay.release();
    const closed = new Promise((r) => server.close(r));
    for (const s of sockets) s.destroy();
    return closed;
  };
  return relay;
}

// A project with a volume "shared" beside its home, served and opened in a page.
async function person(name, files) {
  const root = tempDir(`zar-ui-rooms-${name}-`);
  const shared = tempDir(`zar-ui-rooms-${name}-shared-`);
  for (const [f, text] of Object.entries(files)) writeFileSync(join(shared, f), text);
  zar(root, ['init']);
  appendFileSync(join(root, '.zevarizov', 'config.toml'), `\n[[volumes]]\nid = "shared"\npath = "${shared}"\n`);
  const server = await serve(root);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(page, problems);
  await page.goto(server.base + '/#/sync');
  await page.locator('section[aria-label="Shared rooms"]').waitFor();
  return { root, shared, server, page, identity: join(tempDir(`zar-ui-rooms-${name}-id-`), 'id') };
}

before(async () => {
  hub = await startHub();
  relay = await startRelay(Number(new URL(hub.url).port));
  hubURL = relay.url;
  browser = await launchChromium();
  people.ana = await person('ana', { 'a.txt': 'from Ana\n', 'plan.note': JSON.stringify({ title: 'Plan', body: 'middle' }) + '\n' });
  people.ben = await person('ben', {});
});

after(async () => {
  await browser?.close();
  for (const p of Object.values(people)) await p.server.stop();
  await relay?.stop();
  await hub?.stop();
  for (const d of dirs) removeTree(d);
});

const rooms = (p) => p.page.locator('section[aria-label="Shared rooms"]');

async function setIdentity(p, name) {
  const form = p.page.getByRole('form', { name: 'Identity' });
  await form.getByLabel('Identity folder').fill(p.identity);
  await form.getByLabel('Your name').fill(name);
  await form.getByRole('button', { name: 'Save identity' }).click();
  await rooms(p).getByText('No room yet. Create one for a volume below, or paste an invitation link to join one.').waitFor();
}

async function screenshots(p, name, ready = () => rooms(p)) {
  await p.page.screenshot({ path: join(out, `${name}-1280.png`), fullPage: true });
  await p.page.setViewportSize({ width: 390, height: 844 });
  await ready().waitFor();
  await p.page.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });
  assert.ok((await p.page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');
  await p.page.setViewportSize({ width: 1280, height: 800 });
}

test('a room is created for a volume, refused for the home volume, and paused and resumed', async () => {
  const { page } = people.ana;
  await rooms(people.ana).getByText(/first choose an identity folder/).waitFor();
  await setIdentity(people.ana, 'Ana');

  const form = page.getByRole('form', { name: 'Create or join a room' });
  await form.getByLabel('Hub').fill(hubURL);
  await form.getByLabel('Volume').selectOption('@home');
  await form.getByLabel('Room name').fill('Trip');
  await form.getByRole('button', { name: 'Create room' }).click();
  await rooms(people.ana).getByRole('alert').getByText(/the home volume \(@home\) cannot be a room/).waitFor();

  await form.getByLabel('Volume').selectOption('@shared');
  await form.getByRole('button', { name: 'Create room' }).click();
  const room = page.getByRole('group', { name: 'Room Trip' });
  await room.getByText('your role: owner', { exact: false }).waitFor();
  await room.getByRole('list', { name: 'Members' }).getByText(/^Ana/).waitFor({ timeout: 30000 });

  await room.getByRole('button', { name: 'Pause' }).click();
  await room.getByText('State: paused').waitFor();
  await room.getByRole('button', { name: 'Resume' }).click();
  await room.getByRole('button', { name: 'Pause' }).waitFor();
  await until(async () => !/State: paused/.test(await room.textContent()), 30000);
});

test('an invitation link pasted into the other page joins the room and brings its files', async () => {
  const room = people.ana.page.getByRole('group', { name: 'Room Trip' });
  const invite = people.ana.page.getByRole('form', { name: 'Invite to Trip' });
  await invite.getByLabel('Role').selectOption('editor');
  await invite.getByLabel('Valid for (hours)').fill('2');
  await invite.getByRole('button', { name: 'Invite' }).click();
  const linkBox = people.ana.page.getByLabel('Invitation link', { exact: true }).first();
  await until(async () => (await linkBox.inputValue()) !== '');
  const link = await linkBox.inputValue();
  await room.getByRole('list', { name: 'Invitations' }).getByText(/^editor, until /).waitFor();

  await setIdentity(people.ben, 'Ben');
  const form = people.ben.page.getByRole('form', { name: 'Create or join a room' });
  await form.getByLabel('Hub').fill(hubURL);
  await form.getByLabel('Volume').selectOption('@shared');
  // A link that is not one is refused with the reason.
  await form.getByLabel('Invitation link').fill('not a link');
  await form.getByRole('button', { name: 'Join' }).click();
  await rooms(people.ben).getByRole('alert').waitFor();
  await form.getByLabel('Invitation link').fill(link);
  await form.getByRole('button', { name: 'Join' }).click();
  const joined = people.ben.page.getByRole('group', { name: 'Room Trip' });
  await joined.getByText('your role: editor', { exact: false }).waitFor();
  await until(() => existsSync(join(people.ben.shared, 'a.txt')), 60000);
  assert.equal(readFileSync(join(people.ben.shared, 'a.txt'), 'utf8'), 'from Ana\n');
  await joined.getByRole('list', { name: 'Members' }).getByText(/^Ana/).waitFor({ timeout: 30000 });
  await room.getByRole('list', { name: 'Members' }).getByText(/^Ben/).waitFor({ timeout: 30000 });
  await screenshots(people.ana, 'rooms-owner');
  await screenshots(people.ben, 'rooms-member');

});

test("a change on its way shows on the member's page as a sync under way", async () => {
  const joined = people.ben.page.getByRole('group', { name: 'Room Trip' });
  const syncing = joined.getByRole('status').filter({ hasText: 'Syncing: receiving changes' });
  assert.equal(await syncing.count(), 0);
  relay.holding = true;
  try {
    writeFileSync(join(people.ana.shared, 'on-its-way.txt'), 'on its way\n');
    // While the file's bytes are held, Ben's sync is between its start and its end.
    await until(() => relay.held.length > 0, 60000);
    await syncing.waitFor({ timeout: 30000 });
    assert.match(await syncing.textContent(), /\d+ of \d+/);
    assert.ok(!existsSync(join(people.ben.shared, 'on-its-way.txt')));
    await screenshots(people.ben, 'rooms-syncing');
  } finally {
    relay.release();
  }
  await until(() => existsSync(join(people.ben.shared, 'on-its-way.txt')), 60000);
  assert.equal(readFileSync(join(people.ben.shared, 'on-its-way.txt'), 'utf8'), 'on its way\n');
  await until(async () => (await syncing.count()) === 0, 30000);
});

test("a note opened on both pages edits live: both typing at once, the other person's cursor, then saved", async () => {
  await until(() => existsSync(join(people.ben.shared, 'plan.note')), 60000);
  const text = {};
  for (const p of [people.ana, people.ben]) {
    await p.page.goto(p.server.base + '/#/file/@shared/plan.note');
    text[p === people.ana ? 'ana' : 'ben'] = p.page.getByLabel('Live note text');
  }
  for (const t of Object.values(text)) await until(async () => (await t.inputValue()) === 'middle', 30000);
  await people.ana.page.getByText('Saved', { exact: true }).waitFor();
  // The note's form would save an older body while it is edited live, so it is not shown.
  assert.equal(await people.ana.page.getByLabel('Title').count(), 0);

  // Ana types at the start and Ben at the end, at the same time, then both in the middle.
  await text.ana.focus();
  await people.ana.page.keyboard.press('Home');
  await text.ben.focus();
  await people.ben.page.keyboard.press('End');
  await Promise.all([text.ana.pressSequentially('Ana ', { delay: 20 }), text.ben.pressSequentially(' Ben', { delay: 20 })]);
  const same = async (want) => {
    let last;
    await until(async () => {
      last = [await text.ana.inputValue(), await text.ben.inputValue()];
      return last[0] === last[1] && want(last[0]);
    }, 30000).catch(() => assert.fail(`the pages differ: ${JSON.stringify(last)}`));
    return last[0];
  };
  // A splice names its place by index; one that reaches the server just after the
  // other person's change may land a few characters off, but nothing typed is lost or
  // doubled, and both pages end with the same text.
  const letters = (t) => [...t].sort().join('');
  const first = await same((t) => letters(t) === letters('Ana middle Ben'));
  // The same place: both type right after "middle".
  for (const [p, t] of [[people.ana, text.ana], [people.ben, text.ben]]) {
    await t.focus();
    await p.page.keyboard.press('End');
    for (let i = 0; i < 4; i++) await p.page.keyboard.press('ArrowLeft');
  }
  await Promise.all([text.ana.pressSequentially('[a]', { delay: 15 }), text.ben.pressSequentially('(b)', { delay: 15 })]);
  const both = await same((t) => letters(t) === letters(first + '[a](b)'));

  // Each page shows the other by name at a place in the text.
  await people.ben.page.getByRole('list', { name: 'Others here' }).getByText(/^Ana: /).waitFor({ timeout: 30000 });
  await people.ana.page.getByText(/^Unsaved/).waitFor();
  await screenshots(people.ana, 'rooms-live-note', () => text.ana);
  await people.ana.page.getByRole('button', { name: 'Save to file' }).click();
  await people.ana.page.getByText('Saved', { exact: true }).waitFor();
  assert.equal(JSON.parse(readFileSync(join(people.ana.shared, 'plan.note'), 'utf8')).body, both);
});

test('a page that was offline keeps its edits and merges them when it is back', async () => {
  const text = { ana: people.ana.page.getByLabel('Live note text'), ben: people.ben.page.getByLabel('Live note text') };
  const body = (p) => JSON.parse(readFileSync(join(p.shared, 'plan.note'), 'utf8')).body;
  // Ana's save of the journey before has reached Ben's folder, so Ben's save here is the newer.
  await until(() => body(people.ben) === body(people.ana), 60000);
  const start = await text.ana.inputValue();
  await until(async () => (await text.ben.inputValue()) === start, 30000);
  // Ben's page loses the network; he types at the start, Ana at the end.
  await people.ben.page.context().setOffline(true);
  try {
    await text.ben.focus();
    await people.ben.page.keyboard.press('Control+Home');
    await text.ben.pressSequentially('offline ');
    await people.ben.page.getByRole('alert').filter({ hasText: 'The server cannot be reached.' }).waitFor({ timeout: 30000 });
    await text.ana.focus();
    await people.ana.page.keyboard.press('Control+End');
    await text.ana.pressSequentially(' online');
    await until(async () => (await text.ana.inputValue()) === start + ' online', 30000);
    assert.equal(await text.ben.inputValue(), 'offline ' + start);
  } finally {
    await people.ben.page.context().setOffline(false);
  }
  const want = 'offline ' + start + ' online';
  let last;
  await until(async () => {
    last = [await text.ana.inputValue(), await text.ben.inputValue()];
    return last[0] === want && last[1] === want;
  }, 30000).catch(() => assert.fail(`after the page came back: ${JSON.stringify(last)}`));
  await people.ben.page.getByRole('button', { name: 'Save to file' }).click();
  await people.ben.page.getByText('Saved', { exact: true }).waitFor();
  await until(() => body(people.ben) === want, 30000).catch(() => assert.fail(`the saved note holds ${JSON.stringify(body(people.ben))}`));
});

test("the other person's change reaches the owner and stands in the activity feed by name", async () => {
  await people.ana.page.goto(people.ana.server.base + '/#/sync');
  writeFileSync(join(people.ben.shared, 'from-ben.txt'), 'hello from Ben\n');
  await until(() => existsSync(join(people.ana.shared, 'from-ben.txt')), 60000);
  assert.equal(readFileSync(join(people.ana.shared, 'from-ben.txt'), 'utf8'), 'hello from Ben\n');
  const room = people.ana.page.getByRole('group', { name: 'Room Trip' });
  await room.getByRole('list', { name: 'Activity' }).getByText(/^Ben added from-ben\.txt/).waitFor({ timeout: 30000 });
});

test('a file changed on both sides at once keeps both versions, each reachable from the room', async () => {
  const { page } = people.ben;
  await page.goto(people.ben.server.base + '/#/sync');
  const joined = page.getByRole('group', { name: 'Room Trip' });
  await joined.getByRole('button', { name: 'Pause' }).click();
  await joined.getByText('State: paused').waitFor({ timeout: 30000 });
  writeFileSync(join(people.ben.shared, 'a.txt'), "Ben's version\n");
  writeFileSync(join(people.ana.shared, 'a.txt'), "Ana's version\n");
  await joined.getByRole('button', { name: 'Resume' }).click();
  // Whichever change reaches the hub second is kept beside the first as a conflict copy.
  const copyIn = (p) => readdirSync(p.shared).find((n) => n.startsWith('a (conflict '));
  let last;
  await until(() => {
    last = [copyIn(people.ana), copyIn(people.ben), readFileSync(join(people.ana.shared, 'a.txt'), 'utf8'), readFileSync(join(people.ben.shared, 'a.txt'), 'utf8')];
    return last[0] && last[0] === last[1] && last[2] === last[3];
  }, 60000).catch(() => assert.fail(`the members did not settle: ${JSON.stringify(last)}`));
  const [copy, , kept] = last;
  const copied = readFileSync(join(people.ben.shared, copy), 'utf8');
  assert.deepEqual([kept, copied].sort(), ["Ana's version\n", "Ben's version\n"]);

  const copies = joined.getByRole('list', { name: 'Conflict copies' });
  await copies.getByRole('link', { name: copy }).waitFor({ timeout: 30000 });
  await screenshots(people.ben, 'rooms-conflict');
  await copies.getByRole('link', { name: 'The other version: a.txt' }).click();
  // A text file opens in its editor.
  const shows = (text) => page.waitForFunction((t) => document.querySelector('textarea.text')?.value === t, text, { timeout: 30000 });
  await shows(kept);
  assert.match(page.url(), /#\/file\/%40shared\/a\.txt$/);
  await page.goBack();
  await copies.getByRole('link', { name: copy }).click();
  await shows(copied);
});

test('the invited person leaves the room', async () => {
  await people.ben.page.goto(people.ben.server.base + '/#/sync');
  const joined = people.ben.page.getByRole('group', { name: 'Room Trip' });
  await joined.getByRole('button', { name: 'Leave' }).click();
  await people.ben.page.getByRole('dialog').getByRole('button', { name: 'Leave' }).click();
  await rooms(people.ben).getByText(/^No room yet/).waitFor();
});

test('the owner removes the member who left, by name, and closes the room', async () => {
  const { page } = people.ana;
  const room = page.getByRole('group', { name: 'Room Trip' });
  const members = room.getByRole('list', { name: 'Members' });
  await members.getByRole('button', { name: 'Remove member Ben' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Member removed.').waitFor();
  await until(async () => (await members.getByText(/^Ben/).count()) === 0, 30000);
  await members.getByText(/^Ana/).waitFor();

  await room.getByRole('button', { name: 'Close room' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Close room' }).click();
  await page.getByText('Room closed.').waitFor();
  await room.getByText(/^State: closed/).waitFor({ timeout: 30000 });
  assert.equal(await room.getByRole('button', { name: 'Close room' }).count(), 0);
  assert.match(readFileSync(join(people.ana.root, '.zevarizov', 'config.toml'), 'utf8'), /closed = true/);
  await screenshots(people.ana, 'rooms-closed');
  // Requests of the page that went offline fail while it is; nothing else may.
  assert.deepEqual(problems.filter((p) => !/status of (4|5)\d\d|net::ERR_INTERNET_DISCONNECTED/.test(p)), []);
});
