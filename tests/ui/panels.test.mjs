// Plugin panels and the vectors workshop end to end: headless Chromium against `zar
// serve` on a temporary project with the plugin set that ships beside the program. A
// person opens a test plugin's panel from the menus, the panel reads a project file
// through the bridge in its sandboxed frame, and what the frame may not reach stays out
// of reach; then the person builds a vector index in the workshop, searches it by
// meaning, opens a hit's similar files, and uses meaning search from the main search
// box; and the person installs the README's example extension through the page and uses
// its view and its viewer. Nothing is set up through the API. Screenshots at 1280 and 390 px
// go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { answeringGuest, pluginPackage, png, zip } from './fixtures.mjs';
import { launchChromium, needChromium, removeTree, repo, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
// files holds the packages the person picks; the browser reads them after the pick, so
// they stay until the end.
let root, server, browser, page, bin, files;
const problems = [];

// The panel's entry module: it reports what its frame can reach, reads a file through
// the bridge, calls an operation its panel does not declare, and posts a message of its
// own making that belongs to no session.
const panelModule = `
export async function mount({ root, bridge, filePath }) {
  const line = (text, cls) => { const p = document.createElement('p'); p.className = cls; p.textContent = text; root.appendChild(p); };
  if (filePath) {
    // As a viewer: the session's own file, opened without naming it.
    const opened = await bridge.request('file.open', {});
    const read = await bridge.request('file.read', { handle: opened.handle, offset: 0, length: opened.size });
    line('viewing ' + filePath + ': ' + atob(read.data_b64).trim(), 'result');
    return;
  }
  const probe = (name, f) => { try { f(); line(name + ' reachable', 'probe'); } catch { line(name + ' blocked', 'probe'); } };
  probe('storage', () => localStorage.getItem('x'));
  probe('cookies', () => document.cookie);
  probe('parent page', () => window.parent.document.title);
  const button = (label, run) => { const b = document.createElement('button'); b.textContent = label; b.onclick = run; root.appendChild(b); };
  button('Read notes', async () => {
    const opened = await bridge.request('file.open', { path: '@home/docs/notes.txt' });
    const read = await bridge.request('file.read', { handle: opened.handle, offset: 0, length: opened.size });
    line('notes: ' + atob(read.data_b64).trim(), 'result');
  });
  button('Read thumbnail', () => bridge.request('thumb.read', { path: '@home/docs/notes.txt' }).then(
    () => line('thumbnail read', 'result'), (err) => line('thumbnail refused: ' + err.message, 'result')));
  button('Forge a message', () => window.parent.postMessage({
    schema: 'zar.browser-bridge/v1', type: 'request', bridge_major: 1, plugin_id: 'zar.test.panel',
    content_digest: 'sha256:' + '0'.repeat(64), contribution_id: 'notes', nonce: 'n'.repeat(32), session_id: 'forged',
    call_id: '0'.repeat(25) + 'Z', operation: 'file.open', payload: { path: '@home/docs/notes.txt' } }, '*'));
  line('panel ready', 'ready');
}`;

const panelPlugin = pluginPackage({
  id: 'zar.test.panel',
  name: 'Panel Plugin',
  version: '1.0.0',
  compatibility: [['browser_bridge', '1.0']],
  extra: [
    '[browser]\nentry = "browser/index.js"\nbridge = "zar:browser-plugin/v1.0"',
    '[[requests]]\ncapability = "browser.bridge"',
    '[[requests]]\ncapability = "project.files.read-selected"\nscope = { extensions = [".txt"] }',
    '[[contributions.panels]]\nid = "notes"\ntitle = "Notes Panel"\nbridge_operations = ["file.open", "file.read", "file.close"]',
    '[[contributions.host_openers]]\nid = "jot"\ntitle = "Jot"\nnames = ["zar-test-jot"]\naccept = { extensions = [".txt"] }',
    '[[contributions.viewers]]\nid = "reader"\ntitle = "Plain reader"\nbridge_operations = ["file.open", "file.read", "file.close"]\naccept = { extensions = [".txt"] }',
    // Two actions for text files: one answers, the other's answer fails its own schema.
    '[[contributions.actions]]\nid = "check"\ntitle = "Check text"\nentrypoint = "check"\ninput_schema = "schemas/input.json"\noutput_schema = "schemas/output.json"\naccept = { extensions = [".txt"] }',
    '[[contributions.actions]]\nid = "strict"\ntitle = "Strict check"\nentrypoint = "strict"\ninput_schema = "schemas/input.json"\noutput_schema = "schemas/strict.json"\naccept = { extensions = [".txt"] }\n',
  ].join('\n'),
  module: answeringGuest,
  files: [
    ['browser/index.js', panelModule],
    ['schemas/input.json', '{"type":"object"}'],
    ['schemas/output.json', '{"type":"object","required":["message"]}'],
    ['schemas/strict.json', '{"type":"object","required":["count"]}'],
  ],
});

// The example extension exactly as the interface's README gives it: each file is the
// code block after the line naming it.
function readmeExample() {
  const text = readFileSync(join(repo, 'ui', 'README.md'), 'utf8');
  const files = [...text.matchAll(/^`([\w.]+)`:\n\n```\w+\n([\s\S]*?)```$/gm)].map(([, name, body]) => [name, body]);
  assert.deepEqual(files.map(([name]) => name), ['manifest.json', 'main.js', 'viewer.js', 'words.css']);
  return zip(files);
}

before(async () => {
  root = tempProject('zar-panels-');
  mkdirSync(join(root, 'docs'));
  writeFileSync(join(root, 'docs', 'notes.txt'), 'Meeting notes about the garden.\n');
  writeFileSync(join(root, 'docs', 'car.txt'), 'How to repair the engine of an old automobile in your garage.\n');
  writeFileSync(join(root, 'docs', 'picture.png'), png());
  writeFileSync(join(root, 'docs', 'cake.txt'), 'A recipe for a chocolate cake with strawberries and cream.\n');
  zar(root, ['init']);
  // An enabled extension in the project whose module fails as it loads.
  const broken = join(root, '_zar', 'extensions', 'broken');
  mkdirSync(broken, { recursive: true });
  writeFileSync(
    join(broken, 'manifest.json'),
    JSON.stringify({ schema: 'zar.extension.manifest/v1', id: 'broken', name: 'Broken', version: '1.0', main: 'main.js', views: [{ id: 'main', title: 'Broken view' }] }),
  );
  writeFileSync(join(broken, 'main.js'), "throw new Error('the module gave up');\n");
  mkdirSync(join(root, '.zevarizov', 'extensions'), { recursive: true });
  writeFileSync(join(root, '.zevarizov', 'extensions', 'registry.json'), JSON.stringify({ schema: 'zar.extension.registry/v1', extensions: [{ id: 'broken', enabled: true }] }));
  zar(root, ['scan']);
  // A development build, as a plugin's author installs one from the command line.
  const dev = tempProject('zar-panels-dev-');
  writeFileSync(join(dev, 'dev.vizediraz'), pluginPackage({ id: 'zar.test.dev', name: 'Dev Plugin', version: '0.1.0' }));
  zar(root, ['plugin', 'dev', join(dev, 'dev.vizediraz')]);
  removeTree(dev);
  // The desktop program the test plugin declares: it notes the file it was asked to open.
  files = tempProject('zar-panels-files-');
  bin = tempProject('zar-panels-bin-');
  writeFileSync(join(bin, 'zar-test-jot'), `#!/bin/sh\nprintf '%s\\n' "$@" > ${join(bin, 'opened')}\n`, { mode: 0o755 });
  process.env.PATH = `${bin}:${process.env.PATH}`;
  server = await serve(root);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(page, problems);
  await page.goto(server.base + '/');
  await page.locator('.brand-name').waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
  if (bin) removeTree(bin);
  if (files) removeTree(files);
});

const fact = (scope, label) => scope.locator(`dt:text-is("${label}") + dd`);

test("a plugin's panel opens from the menus in its sandboxed frame and talks only through its session", async () => {
  // Installed through the page: the review shows each request's scope, and granting all
  // grants the scopes asked for, which the panel's reads depend on.
  writeFileSync(join(files, 'panel.vizediraz'), panelPlugin);
  await page.goto(server.base + '/#/plugins');
  await page.getByLabel('Install from file').setInputFiles(join(files, 'panel.vizediraz'));
  const review = page.getByRole('dialog', { name: 'Review package' });
  assert.equal(await review.getByRole('list', { name: 'Requested grants' }).textContent(), 'browser.bridge (no scope)project.files.read-selected (extensions: .txt)');
  await review.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Panel Plugin/ }).getByRole('link', { name: 'Panel Plugin' }).click();
  const state = page.getByLabel('Plugin state');
  const actions = page.getByRole('toolbar', { name: 'Plugin actions' });
  await actions.getByRole('button', { name: 'Approve' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'approved');
  const grants = page.getByRole('group', { name: 'Grants' });
  await grants.getByRole('button', { name: 'Grant all' }).click();
  await until(async () => (await grants.getByText('granted', { exact: true }).count()) === 2);
  await actions.getByRole('button', { name: 'Enable' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'enabled');

  // A first storage entry and cookie of the page, for the frame to fail to reach.
  await page.evaluate(() => {
    localStorage.setItem('secret', 'page only');
    document.cookie = 'secret=page-only';
  });
  // The panel joins the menus once the plugin is enabled.
  await page.locator('.side').getByRole('link', { name: 'Notes Panel' }).click();
  assert.equal(new URL(page.url()).hash, '#/plugin-panels/zar.test.panel/notes');
  await page.getByRole('heading', { name: 'Notes Panel' }).waitFor();
  const frameElement = page.locator('iframe[title="Notes Panel"]');
  assert.equal(await frameElement.getAttribute('sandbox'), 'allow-scripts');
  const frame = page.frameLocator('iframe[title="Notes Panel"]');
  await frame.getByText('panel ready').waitFor();
  assert.deepEqual(await frame.locator('p.probe').allTextContents(), ['storage blocked', 'cookies blocked', 'parent page blocked']);

  await frame.getByRole('button', { name: 'Read notes' }).click();
  await frame.getByText('notes: Meeting notes about the garden.').waitFor();

  // An operation the panel does not declare is refused by its session.
  await frame.getByRole('button', { name: 'Read thumbnail' }).click();
  await frame.getByText('thumbnail refused: operation not allowlisted: thumb.read').waitFor();

  // A message the panel made up, outside its session, is refused and said so.
  await frame.getByRole('button', { name: 'Forge a message' }).click();
  const refusals = page.getByRole('list', { name: 'Refused panel messages' });
  await refusals.getByText(/nonce mismatch/).waitFor();
  await screenshots(page, out, 'plugin-panel', () => frame.getByText('panel ready').waitFor());

  // The plugin's viewer is offered on a text file's page and reads that file.
  await page.goto(server.base + '/#/file/docs%2Fnotes.txt');
  await page.getByRole('link', { name: 'Open in Plain reader' }).click();
  await page.frameLocator('iframe[title="Plain reader of notes.txt"]').getByText('viewing @home/docs/notes.txt: Meeting notes about the garden.').waitFor();
  await screenshots(page, out, 'plugin-viewer', () => page.frameLocator('iframe[title="Plain reader of notes.txt"]').getByText(/^viewing/).waitFor());

  // The plugin's actions for text files run from the file's page, with their answer or
  // their problem in words; a picture is offered none.
  await page.goto(server.base + '/#/file/docs%2Fnotes.txt');
  const fileActions = page.getByRole('group', { name: 'Plugin actions' });
  await fileActions.getByRole('button', { name: 'Check text' }).click();
  await fileActions.getByRole('status', { name: 'Check text result' }).getByText('The file was checked.').waitFor();
  await fileActions.getByRole('button', { name: 'Strict check' }).click();
  const refused = fileActions.locator('.problem[role="alert"]');
  await refused.waitFor();
  assert.match(await refused.textContent(), /count/);
  assert.doesNotMatch(await refused.textContent(), /internal error|^\{/);
  await screenshots(page, out, 'plugin-file-actions', () => fileActions.waitFor());
  // The plugin's desktop program opens the file on the server's computer.
  await page.getByLabel('Open on this computer with').selectOption({ label: 'Jot' });
  await page.getByRole('button', { name: 'Open', exact: true }).click();
  await page.getByText("notes.txt is opening in Jot on the server's computer.").waitFor();
  await until(() => existsSync(join(bin, 'opened')) && readFileSync(join(bin, 'opened'), 'utf8').trim().endsWith(join('docs', 'notes.txt')));
  await page.goto(server.base + '/#/file/docs%2Fpicture.png');
  await page.getByRole('link', { name: 'Download' }).waitFor();
  assert.equal(await page.getByRole('group', { name: 'Plugin actions' }).count(), 0);

  // A panel no enabled plugin contributes says what to do.
  await page.goto(server.base + '/#/plugin-panels/zar.test.panel/missing');
  await page.getByText(/no enabled plugin contributes it/).waitFor();
});

test('the vectors workshop builds an index, searches it by meaning and shows similar files; the search box searches by meaning', async () => {
  await page.goto(server.base + '/');
  await page.locator('.side').getByRole('link', { name: 'Workshop' }).click();
  assert.equal(new URL(page.url()).hash, '#/plugin-panels/zar.vectors/workshop');
  await page.getByText('No vector indexes yet. Create one for a folder below.').waitFor();

  // A refusal in words: an index for a folder that is not there.
  const form = page.getByRole('form', { name: 'New index' });
  await form.getByLabel('Folder').fill('nowhere');
  await form.getByLabel('Name').fill('bad');
  await form.getByRole('button', { name: 'Create and build' }).click();
  await page.locator('.problem[role="alert"]').waitFor();
  assert.doesNotMatch(await page.locator('.problem[role="alert"]').textContent(), /internal error|^\{/);

  await form.getByLabel('Folder').fill('docs');
  await form.getByLabel('Name').fill('docs');
  await form.getByLabel('Model').selectOption('potion-base-8M');
  await form.getByRole('button', { name: 'Create and build' }).click();
  const row = page.getByRole('table', { name: 'Vector indexes' }).getByRole('row', { name: 'docs' });
  await row.getByRole('cell', { name: 'built', exact: true }).waitFor({ timeout: 120000 });

  await row.getByRole('button', { name: 'docs' }).click();
  await page.getByLabel('Meaning', { exact: true }).fill('fixing a car motor');
  await page.getByRole('search', { name: 'Index search by meaning' }).getByRole('button', { name: 'Search' }).click();
  const hits = page.getByRole('list', { name: 'Meaning hits' });
  await hits.getByRole('link', { name: '@home/docs/car.txt' }).waitFor();
  assert.match(await hits.locator('li').first().textContent(), /car\.txt/);
  await screenshots(page, out, 'vectors-workshop', () => hits.waitFor());

  await hits.locator('li', { hasText: 'car.txt' }).getByRole('button', { name: 'Similar files' }).click();
  const similar = page.getByRole('list', { name: 'Similar files' });
  await similar.getByRole('link', { name: '@home/docs/cake.txt' }).waitFor();

  // What the index finds: clusters, tag suggestions (none without tags), and the graph's
  // views.
  await page.getByRole('button', { name: 'Find clusters' }).click();
  await page.getByRole('list', { name: 'Clusters' }).getByRole('link', { name: '@home/docs/car.txt' }).waitFor();
  await page.getByRole('button', { name: 'Suggest tags' }).click();
  await page.getByText('No suggestion: tag a few files first', { exact: false }).waitFor();
  const graphForm = page.getByRole('form', { name: 'Graph view' });
  await graphForm.getByLabel('View').selectOption('points');
  await graphForm.getByRole('button', { name: 'Show' }).click();
  await page.getByRole('img', { name: /^Scatter of [0-9]+ files$/ }).waitFor();
  await graphForm.getByLabel('View').selectOption('neighbourhood');
  await graphForm.getByRole('textbox', { name: 'File' }).fill('@home/docs/car.txt');
  await graphForm.getByLabel('Least similarity').fill('0.05');
  await graphForm.getByRole('button', { name: 'Show' }).click();
  await page.getByRole('list', { name: 'Graph links' }).getByRole('link', { name: '@home/docs/car.txt' }).first().waitFor();
  await screenshots(page, out, 'vectors-graph', () => graphForm.waitFor());

  // A file's page lists its related files.
  await page.goto(server.base + '/#/file/docs%2Fcar.txt');
  await page.getByRole('list', { name: 'Related files' }).getByRole('link').first().waitFor();
  await page.goBack();

  // The models list shows the built-in model present.
  const model = page.getByRole('table', { name: 'Models' }).getByRole('row', { name: 'potion-base-8M' });
  await model.getByRole('cell', { name: 'present', exact: true }).waitFor();

  // Meaning search from the main search box.
  await page.getByLabel('Search in').selectOption('meaning');
  await page.getByLabel('Search', { exact: true }).fill('fixing a car motor');
  await page.getByLabel('Search', { exact: true }).press('Enter');
  const results = page.getByRole('list', { name: 'Meaning results' });
  await results.getByRole('link', { name: '@home/docs/car.txt' }).waitFor();
  assert.match(new URL(page.url()).hash, /mode=meaning/);
  await screenshots(page, out, 'meaning-search', () => results.waitFor());

  // Deleting the index empties the list again.
  await page.locator('.side').getByRole('link', { name: 'Workshop' }).click();
  await page.getByRole('table', { name: 'Vector indexes' }).getByRole('row', { name: 'docs' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('No vector indexes yet. Create one for a folder below.').waitFor();
});

test("the README's example extension is installed through the page, and its view and viewer work", async () => {
  writeFileSync(join(files, 'words.zyrextension'), readmeExample());
  await page.goto(server.base + '/#/extensions');
  await page.getByLabel('Upload package').setInputFiles(join(files, 'words.zyrextension'));
  // The review says what the package adds before anything is installed.
  const review = page.getByRole('dialog', { name: 'Review extension' });
  const facts = review.getByLabel('Extension facts');
  assert.equal(await fact(facts, 'Views').textContent(), 'Word notes');
  assert.equal(await fact(facts, 'Viewers').textContent(), 'Word count (.txt)');
  assert.equal(await fact(facts, 'Fetches from').textContent(), 'nowhere');
  await review.getByRole('button', { name: 'Install' }).click();
  const words = page.getByRole('list', { name: 'Extensions' }).getByRole('listitem', { name: 'Words' });
  await words.getByRole('button', { name: 'Enable' }).click();
  await words.getByText('words · 1.0.0 · package · enabled').waitFor();
  // Its view joins the menus, and its viewer the file pages, without a reload.

  await page.locator('.side').getByRole('link', { name: 'Word notes' }).click();
  assert.equal(new URL(page.url()).hash, '#/extension-views/words/main');
  const view = page.frameLocator('iframe[title="Word notes"]');
  await view.getByText('No note saved yet.').waitFor();
  // Its style sheet is linked for it.
  assert.equal(await view.locator('h2.words-title').evaluate((e) => getComputedStyle(e).textTransform), 'uppercase');
  await view.getByLabel('Note').fill('water the garden');
  await view.getByRole('button', { name: 'Save note' }).click();
  await view.getByText('Saved note: water the garden').waitFor();
  // The saved version was taken: a second save goes over it.
  await view.getByLabel('Note').fill('and the roses');
  await view.getByRole('button', { name: 'Save note' }).click();
  await view.getByText('Saved note: and the roses').waitFor();
  await screenshots(page, out, 'extension-view', () => view.getByText('Saved note: and the roses').waitFor());
  await page.reload();
  await page.frameLocator('iframe[title="Word notes"]').getByText('Saved note: and the roses').waitFor();

  // The viewer is offered on a text file's page, and reads that file.
  await page.goto(server.base + '/#/file/docs%2Fcar.txt');
  await page.getByRole('link', { name: 'Open in Word count' }).click();
  await page.frameLocator('iframe[title="Word count of car.txt"]').getByText('car.txt: 12 words').waitFor();
  await screenshots(page, out, 'extension-viewer', () => page.frameLocator('iframe[title="Word count of car.txt"]').getByText('car.txt: 12 words').waitFor());

  // A module that fails as it loads is said so, above its frame.
  await page.goto(server.base + '/');
  await page.locator('.side').getByRole('link', { name: 'Broken view' }).click();
  await page.getByRole('alert').getByText('The extension Broken could not be loaded.').waitFor();
  assert.match(await page.getByRole('alert').textContent(), /the module gave up/);
});

test("a development build's page marks it as one", async () => {
  await page.goto(server.base + '/#/plugins');
  await page.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Dev Plugin/ }).getByRole('link', { name: 'Dev Plugin' }).click();
  const state = page.getByLabel('Plugin state');
  assert.match(await fact(state, 'Development build').textContent(), /^installed from this computer .*without review$/);
  // An operator's install carries no such mark.
  await page.goto(server.base + '/#/plugins/zar.test.panel');
  await fact(page.getByLabel('Plugin state'), 'State').waitFor();
  assert.equal(await fact(page.getByLabel('Plugin state'), 'Development build').count(), 0);
});

test('the page reported no problems', () => {
  // Chromium knows no navigate-to directive, which the plugin frame's fixed policy carries,
  // and a refusal the journey asks for shows as the failed load of its route.
  assert.deepEqual(problems.filter((p) => !/directive 'navigate-to'|status of (400|422) /.test(p)), []);
});
