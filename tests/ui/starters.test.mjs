// New-file starters and static players end to end: headless Chromium against `zar
// serve` on a temporary project. A person installs a plugin whose package runtime plays
// .tune files, makes a tune from a folder's New menu (the file begins with the plugin's
// starter), and plays it on its page with the player the plugin ships, which reaches the
// files it declares and nothing else. Nothing is set up through the API. Screenshots at
// 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pluginPackage } from './fixtures.mjs';
import { launchChromium, needChromium, removeTree, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, files, server, browser, page;
const problems = [];

// The player: it plays a tune's notes on the voice it reads from its own declared file,
// tries for a file it never declared, and says so when it is let go.
const playerScript = `window.TunePlayer = {
  async start(root, file) {
    const line = (text, cls) => { const p = document.createElement('p'); p.className = cls; p.textContent = text; root.appendChild(p); return p; };
    const notes = JSON.parse(new TextDecoder().decode(file.bytes)).notes;
    const voice = new TextDecoder().decode(await file.asset('static-player/voice.txt')).trim();
    const now = line('Playing ' + file.name + ': ' + notes + ' on ' + voice, 'now');
    try { localStorage.getItem('x'); line('storage reachable', 'probe'); } catch { line('storage blocked', 'probe'); }
    await file.asset('zar-plugin.toml').then(() => line('manifest read', 'probe'), (err) => line('refused: ' + err.message, 'probe'));
    return now;
  },
  stop(now) { now.textContent = 'let go'; },
};
`;
const voice = 'square wave\n';
const sha = (text) => 'sha256:' + createHash('sha256').update(text).digest('hex');
const playerManifest = JSON.stringify({
  schema: 'zar.plugin.static-player.manifest/v1',
  id: 'tune-player',
  version: '1.0.0',
  title: 'Tune player',
  entry: { html: 'static-player/index.html', script: 'static-player/player.js' },
  embed_api: { global: 'TunePlayer', mount: 'start', destroy: 'stop' },
  extensions: ['.tune'],
  assets: [
    { path: 'static-player/player.js', sha256: sha(playerScript) },
    { path: 'static-player/voice.txt', sha256: sha(voice) },
  ],
});

const tunesPlugin = pluginPackage({
  id: 'zar.test.tunes',
  name: 'Tunes',
  version: '1.0.0',
  extra: [
    '[[requests]]\ncapability = "project.files.read-selected"\nscope = { extensions = [".tune"] }',
    '[[contributions.executable]]\nid = "tune"\ntitle = "Tune"\naccept = { extensions = [".tune"] }\ninspect_entrypoint = "inspect"\nextract_entrypoint = "extract"\nruntime_profile = "package-runtime"\nruntime_transport = "source-url"\nruntime_root = "web/"',
    '[static_player]\nenabled = true\n',
  ].join('\n'),
  files: [
    ['web/index.html', '<!doctype html><title>Tune runtime</title>'],
    ['starter/tune.json', '{"notes": "C E G"}\n'],
    ['static-player/static-player.manifest.json', playerManifest],
    ['static-player/index.html', '<!doctype html><title>Tune player</title><script src="player.js"></script>'],
    ['static-player/player.js', playerScript],
    ['static-player/voice.txt', voice],
  ],
});

before(async () => {
  root = tempProject('zar-starters-');
  mkdirSync(join(root, 'music'));
  writeFileSync(join(root, 'music', 'readme.txt'), 'Tunes go here.\n');
  zar(root, ['init']);
  zar(root, ['scan']);
  files = tempProject('zar-starters-files-');
  writeFileSync(join(files, 'tunes.vizediraz'), tunesPlugin);
  server = await serve(root);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(page, problems);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
  if (files) removeTree(files);
});

const fact = (scope, label) => scope.locator(`dt:text-is("${label}") + dd`);
const newMenuButton = () => page.getByRole('button', { name: 'New', exact: true });

test('a tune is made from the New menu with the plugin starter and played by the plugin player', async () => {
  // Without the plugin, a folder offers no typed new files.
  await page.goto(server.base + '/#/browse/music');
  await page.getByRole('button', { name: 'New file' }).waitFor();
  assert.equal(await newMenuButton().count(), 0);

  await page.goto(server.base + '/#/plugins');
  await page.getByLabel('Install from file').setInputFiles(join(files, 'tunes.vizediraz'));
  await page.getByRole('dialog', { name: 'Review package' }).getByRole('button', { name: 'Install' }).click();
  await page.getByRole('table', { name: 'Plugins' }).getByRole('link', { name: 'Tunes' }).click();
  const state = page.getByLabel('Plugin state');
  const actions = page.getByRole('toolbar', { name: 'Plugin actions' });
  await actions.getByRole('button', { name: 'Approve' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'approved');
  const grants = page.getByRole('group', { name: 'Grants' });
  await grants.getByRole('button', { name: 'Grant all' }).click();
  await grants.getByText('granted', { exact: true }).waitFor();
  await actions.getByRole('button', { name: 'Enable' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'enabled');

  // The folder's New menu offers the plugin's type, by keyboard as by pointer.
  await page.goto(server.base + '/#/browse/music');
  await newMenuButton().click();
  const menu = page.getByRole('menu', { name: 'New file of a type' });
  const tune = menu.getByRole('menuitem', { name: 'Tune .tune' });
  await until(() => tune.evaluate((el) => el === document.activeElement));
  await screenshots(page, out, 'new-file-starter', () => menu.waitFor());
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.ok(await newMenuButton().evaluate((el) => el === document.activeElement));

  // A name typed without the extension gets it, and the file begins with the starter.
  await newMenuButton().click();
  await tune.click();
  const dialog = page.getByRole('dialog', { name: 'New Tune' });
  await dialog.getByLabel('Name').fill('song');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await until(() => decodeURIComponent(new URL(page.url()).hash).endsWith('music/song.tune'));
  const text = page.getByRole('textbox', { name: 'Text of song.tune' });
  await until(async () => (await text.inputValue()) === '{"notes": "C E G"}\n');

  // A second tune of the same name is refused in words, and nothing is replaced.
  await page.goto(server.base + '/#/browse/music');
  await newMenuButton().click();
  await tune.click();
  await dialog.getByLabel('Name').fill('song.tune');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await page.getByText(/exists/).waitFor();

  // The tune's page plays it with the plugin's player, in a frame of its own.
  await page.goto(server.base + '/#/file/music%2Fsong.tune');
  await page.getByRole('button', { name: 'Play with Tune player' }).click();
  const frameElement = page.locator('iframe[title="Tune player playing song.tune"]');
  assert.equal(await frameElement.getAttribute('sandbox'), 'allow-scripts');
  const frame = page.frameLocator('iframe[title="Tune player playing song.tune"]');
  await frame.getByText('Playing song.tune: C E G on square wave').waitFor();
  await page.getByRole('status').getByText('Playing song.tune with Tune player.').waitFor();
  assert.deepEqual(await frame.locator('p.probe').allTextContents(), ['storage blocked', 'refused: zar-plugin.toml is not a file of the player']);
  await screenshots(page, out, 'static-player', () => frame.getByText(/^Playing song\.tune/).waitFor());
  // A full-page capture leaves the player's frame blank (it paints in a process of its
  // own), so the frame is also captured by itself.
  await frameElement.screenshot({ path: join(out, 'static-player-frame-1280.png') });

  // Stop lets the player go, then closes its frame.
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByRole('button', { name: 'Play with Tune player' }).waitFor();
  assert.equal(await frameElement.count(), 0);

  // A text file is offered no player.
  await page.goto(server.base + '/#/file/music%2Freadme.txt');
  await page.getByRole('textbox', { name: 'Text of readme.txt' }).waitFor();
  assert.equal(await page.getByRole('button', { name: /^Play with/ }).count(), 0);
  // The two refusals above are the only answers the console may report.
  assert.deepEqual(problems.filter((p) => !/status of 409 .*\/api\/v1\/fs\/create|status of 404 .*\/files\/zar-plugin\.toml/.test(p)), []);
});
