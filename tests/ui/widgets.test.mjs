// A plugin's widget editing a field of a typed document: headless Chromium against `zar
// serve`. A person installs and enables the widget's plugin through the page; the
// document's form then shows the widget in its sandboxed frame, a value the widget hands
// back is taken only when the field's schema allows it, a refused one is said at the
// field, and a message the widget makes up outside its session changes nothing.
// Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pluginPackage } from './fixtures.mjs';
import { launchChromium, needChromium, removeTree, screenshotDir, screenshots, serve, tempProject, until, watchProblems, zar } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, files, server, browser, page;
const problems = [];

// The widget: it shows the value it was given, hands back the mood of the button
// pressed, and posts a value of its own making that belongs to no session.
const widgetModule = `
export function mount({ root, field }) {
  const line = (text) => { const p = document.createElement('p'); p.className = 'said'; p.textContent = text; root.appendChild(p); };
  line('editing ' + field.key + ' (' + field.kind + '), now ' + field.value);
  for (const mood of ['calm', 'busy', 'wild']) {
    const b = document.createElement('button');
    b.textContent = 'Pick ' + mood;
    b.onclick = () => field.set(mood).then((r) => line('taken: ' + r.value), (err) => line('refused: ' + err.message));
    root.appendChild(b);
  }
  const forge = document.createElement('button');
  forge.textContent = 'Forge a value';
  forge.onclick = () => window.parent.postMessage({
    schema: 'zar.browser-bridge/v1', type: 'response', bridge_major: 1, plugin_id: 'zar.test.widget',
    content_digest: 'sha256:' + '0'.repeat(64), contribution_id: 'mood', nonce: 'n'.repeat(32), session_id: 'forged',
    call_id: '0'.repeat(25) + 'Z', payload: { value: 'calm' } }, '*');
  root.appendChild(forge);
}`;

const widgetPlugin = pluginPackage({
  id: 'zar.test.widget',
  name: 'Mood Widget',
  version: '1.0.0',
  compatibility: [['browser_bridge', '1.0']],
  extra: [
    '[browser]\nentry = "browser/index.js"\nbridge = "zar:browser-plugin/v1.0"',
    '[[requests]]\ncapability = "browser.bridge"',
    '[[requests]]\ncapability = "project.widgets.use"\nscope = { widget_ids = ["mood"] }',
    '[[contributions.widgets]]\nid = "mood"\ntitle = "Mood picker"\nbrowser_entry = "browser/index.js"\nfield_kind = "enum"\n',
  ].join('\n'),
  files: [['browser/index.js', widgetModule]],
});

// A document type whose mood field the plugin's widget edits.
function writeDiaryType() {
  const dir = join(root, '_zar', 'types', 'diary');
  mkdirSync(join(dir, 'templates'), { recursive: true });
  writeFileSync(join(dir, 'type.toml'), 'id = "diary"\nextension = ".diary"\nlabel = "Diary"\nenabled = true\nstarter = "starter.json"\n');
  writeFileSync(join(dir, 'schema.toml'), 'title_field = "title"\n\n[field.title]\nkind = "string"\nrequired = true\n\n[field.mood]\nkind = "enum"\nvalues = ["calm", "busy"]\n');
  writeFileSync(join(dir, 'editor.toml'), 'order = ["title", "mood"]\n\n[widget.title]\ntype = "string"\n\n[widget.mood]\ntype = "plugin:zar.test.widget:widget:mood"\n');
  writeFileSync(join(dir, 'listing.toml'), 'columns = ["title"]\nfacets = []\nsort = "title"\n');
  writeFileSync(join(dir, 'starter.json'), '{"title": "A day"}\n');
  writeFileSync(join(dir, 'templates', 'full.html'), '<h1>{{title}}</h1><p>{{mood}}</p>');
}

before(async () => {
  root = tempProject('zar-widgets-');
  files = tempProject('zar-widgets-files-');
  zar(root, ['init']);
  writeFileSync(join(root, 'today.diary'), JSON.stringify({ title: 'Monday', mood: 'calm' }, null, 2) + '\n');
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

test("a plugin's widget edits a document's field through its session, and the field's schema decides what is taken", async () => {
  writeFileSync(join(files, 'widget.vizediraz'), widgetPlugin);
  await page.goto(server.base + '/#/plugins');
  await page.getByLabel('Install from file').setInputFiles(join(files, 'widget.vizediraz'));
  await page.getByRole('dialog', { name: 'Review package' }).getByRole('button', { name: 'Install' }).click();
  await page.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Mood Widget/ }).getByRole('link', { name: 'Mood Widget' }).click();
  const state = page.getByLabel('Plugin state');
  const actions = page.getByRole('toolbar', { name: 'Plugin actions' });
  await actions.getByRole('button', { name: 'Approve' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'approved');
  const grants = page.getByRole('group', { name: 'Grants' });
  await grants.getByRole('button', { name: 'Grant all' }).click();
  await until(async () => (await grants.getByText('granted', { exact: true }).count()) === 2);
  // The type that names the widget is read again as the plugin is enabled, when the
  // widget is there to name.
  writeDiaryType();
  await actions.getByRole('button', { name: 'Enable' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'enabled');

  await page.goto(server.base + '/#/file/today.diary');
  await page.reload();
  const form = page.getByRole('form', { name: 'Diary fields' });
  await form.waitFor();

  const frameElement = page.locator('iframe[title="Mood picker for Mood"]');
  assert.equal(await frameElement.getAttribute('sandbox'), 'allow-scripts');
  const widget = page.frameLocator('iframe[title="Mood picker for Mood"]');
  await widget.getByText('editing mood (enum), now calm').waitFor();

  // A value the schema allows is taken and saved with the document.
  await widget.getByRole('button', { name: 'Pick busy' }).click();
  await widget.getByText('taken: busy').waitFor();
  await form.getByText('Unsaved changes').waitFor();
  await form.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved.').waitFor();
  await until(() => JSON.parse(readFileSync(join(root, 'today.diary'), 'utf8')).mood === 'busy');

  // One the schema refuses is said at the field and in the widget, and not taken.
  const saved = page.frameLocator('iframe[title="Mood picker for Mood"]');
  await saved.getByText('editing mood (enum), now busy').waitFor();
  await saved.getByRole('button', { name: 'Pick wild' }).click();
  await saved.getByText('refused: “wild” is not one of calm, busy.').waitFor();
  const field = form.locator('fieldset', { has: page.locator('legend', { hasText: 'Mood' }) });
  await field.getByRole('alert').getByText('Refused: “wild” is not one of calm, busy.').waitFor();
  assert.equal(await form.getByText('Unsaved changes').count(), 0);

  // A value made up outside the widget's session is refused by the server and not taken.
  await saved.getByRole('button', { name: 'Forge a value' }).click();
  await page.getByRole('list', { name: 'Refused widget messages' }).getByText(/nonce mismatch/).waitFor();
  assert.equal(await form.getByText('Unsaved changes').count(), 0);
  await screenshots(page, out, 'plugin-widget', () => saved.getByText(/^editing mood/).waitFor());
  assert.equal(JSON.parse(readFileSync(join(root, 'today.diary'), 'utf8')).mood, 'busy');
});

test('the page reported no problems', () => {
  // Chromium knows no navigate-to directive, which the widget frame's fixed policy
  // carries, and the refused forged message shows as the failed load of its route.
  assert.deepEqual(problems.filter((p) => !/directive 'navigate-to'|status of 422 /.test(p)), []);
});
