// The Plugins, Plugin jobs and Extensions screens end to end: headless Chromium against
// `zar serve` on a temporary project with sign-in on. A person installs a package from a
// file after reading its report, walks it through approve, grants, enable, disable,
// quarantine and remove, installs one from a catalogue, manages the trust store's keys,
// follows plugin jobs to their files, uploads a UI extension and enables it with the
// hosts it fetches from, and a user who may only run plugins sees the screens without
// their buttons. The API is called only to set up what the journeys start from.
// Screenshots at 1280 and 390 px go to ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { pluginPackage, zip } from './fixtures.mjs';
import {
  launchChromium, needChromium, programWithoutIncludedSet, removeTree, screenshotDir, screenshots, serve, signIn, tempProject, until,
  watchProblems, zar,
} from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, files, server, browser, page, cookie, shop;
const problems = [];

const packages = {
  good: pluginPackage({ id: 'zar.test.notes', name: 'Notes Helper', version: '1.0.0', extra: '[[requests]]\ncapability = "plugin.progress"\n' }),
  newer: pluginPackage({ id: 'zar.test.notes', name: 'Notes Helper', version: '1.1.0', extra: '[[requests]]\ncapability = "plugin.progress"\n' }),
  // The same version with other content.
  repacked: pluginPackage({ id: 'zar.test.notes', name: 'Notes Helper', version: '1.0.0', description: 'Repacked.', extra: '[[requests]]\ncapability = "plugin.progress"\n' }),
  // A manifest without its description is refused when staged.
  bad: pluginPackage({ id: 'zar.test.bad', name: 'Bad', version: '1.0.0', description: null }),
};

// A plugin catalogue on a loopback port: two releases, the second naming an archive
// digest its package does not have.
function catalogue() {
  const shipped = pluginPackage({ id: 'zar.test.shop', name: 'Shop Plugin', version: '2.0.0' });
  const digest = (b) => 'sha256:' + createHash('sha256').update(b).digest('hex');
  const release = (id, archive) =>
    JSON.stringify({
      schema: 'zar.plugin.release/v1',
      id,
      version: '2.0.0',
      tag: 'v2.0.0',
      content_digest: '',
      archive_digest: archive,
      artifact: 'plugin.vizediraz',
      media_type: 'application/vnd.zar.plugin+zip',
      published_at: '2026-01-01T00:00:00Z',
    });
  let base = '';
  const entry = (id, name, dir) => ({ id, name, version: '2.0.0', description: `${name} from the shop.`, release_url: `${base}/${dir}/release.json`, publisher_name: 'Shop' });
  const srv = createServer((req, res) => {
    const routes = {
      '/catalog.json': () => JSON.stringify({ schema: 'zar.plugin.catalog/v1', updated_at: '2026-01-01T00:00:00Z', plugins: [entry('zar.test.shop', 'Shop Plugin', 'shop'), entry('zar.test.tampered', 'Tampered Plugin', 'tampered')] }),
      '/shop/release.json': () => release('zar.test.shop', digest(shipped)),
      '/shop/plugin.vizediraz': () => shipped,
      '/tampered/release.json': () => release('zar.test.tampered', digest(Buffer.from('something else'))),
      '/tampered/plugin.vizediraz': () => shipped,
    };
    const body = routes[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': req.url.endsWith('.json') ? 'application/json' : 'application/vnd.zar.plugin+zip' });
    res.end(body ? body() : 'not here');
  });
  return new Promise((resolve) =>
    srv.listen(0, '127.0.0.1', () => {
      base = `http://127.0.0.1:${srv.address().port}`;
      resolve({ url: base + '/catalog.json', close: () => srv.close() });
    }),
  );
}

// Setup through the API with the admin's session, as another client would.
async function call(method, path, body, headers = {}) {
  const res = await fetch(server.base + path, {
    method,
    body: body === undefined ? undefined : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
    headers: { Cookie: cookie, Origin: server.base, 'Content-Type': 'application/json', ...headers },
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
const registryTag = async () => (await call('GET', '/api/v1/plugins')).etag;

before(async () => {
  // The journeys start from a project with no plugin: the program runs without the set
  // that ships beside it.
  process.env.ZAR_BIN = programWithoutIncludedSet();
  root = tempProject('zar-plugins-');
  files = tempProject('zar-plugin-files-');
  writeFileSync(join(files, 'notes-helper.vizediraz'), packages.good);
  writeFileSync(join(files, 'broken.vizediraz'), packages.bad);
  writeFileSync(join(files, 'notes-helper-1.1.vizediraz'), packages.newer);
  writeFileSync(join(files, 'notes-helper-repacked.vizediraz'), packages.repacked);
  mkdirSync(join(root, 'out'));
  writeFileSync(join(root, 'a.txt'), 'alpha\n');
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  zar(root, ['user', 'add', 'viewer', '--allow', 'read,plugins.run', '--password-stdin'], 'battery staple\n');
  zar(root, ['scan']);
  shop = await catalogue();
  const config = join(root, '.zevarizov', 'config.toml');
  writeFileSync(config, readFileSync(config, 'utf8').replace('[plugins]\ncatalog = ""', `[plugins]\ncatalog = ${JSON.stringify(shop.url)}`));
  server = await serve(root);
  cookie = await signIn(server.base, 'admin', 'correct horse');
  browser = await launchChromium();
  page = await signedInPage('admin', 'correct horse');
});

after(async () => {
  await browser?.close();
  await server?.stop();
  shop?.close();
  if (root) removeTree(root);
  if (files) removeTree(files);
  if (process.env.ZAR_BIN) removeTree(dirname(process.env.ZAR_BIN));
});

async function signedInPage(name, password) {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  watchProblems(p, problems);
  await p.goto(server.base + '/');
  await p.getByLabel('Name').fill(name);
  await p.getByLabel('Password').fill(password);
  await p.getByRole('button', { name: 'Sign in' }).click();
  await p.locator('.brand-name').waitFor();
  return p;
}

const alert = (p) => p.locator('.problem[role="alert"]');
const fact = (scope, label) => scope.locator(`dt:text-is("${label}") + dd`);

test('the plugin screens are fetched only once one opens, say so meanwhile, and offer a failed fetch again', async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  const seen = [];
  watchProblems(p, seen);
  const asked = [];
  let fail = true;
  let release;
  const held = new Promise((r) => (release = r));
  await p.route('**/assets/plugin-screens.js*', async (route) => {
    asked.push(route.request().url());
    if (fail) return route.abort();
    await held;
    return route.continue();
  });
  await p.goto(server.base + '/');
  await p.getByLabel('Name').fill('admin');
  await p.getByLabel('Password').fill('correct horse');
  await p.getByRole('button', { name: 'Sign in' }).click();
  await p.getByRole('link', { name: 'a.txt' }).click();
  await p.getByRole('link', { name: 'Download' }).waitFor();
  assert.deepEqual(asked, []);

  await p.locator('.side').getByRole('link', { name: 'Plugins' }).click();
  const notice = p.getByRole('alert').filter({ hasText: 'This screen could not be loaded' });
  await notice.waitFor();
  fail = false;
  await notice.getByRole('button', { name: 'Retry' }).click();
  await p.getByRole('status').getByText('Loading…').waitFor();
  release();
  await p.locator('section.plugins').waitFor();
  assert.equal(await p.getByText('Loading…').count(), 0);

  // The other screens come from the module already fetched.
  await p.locator('.side').getByRole('link', { name: 'Plugin jobs' }).click();
  await p.getByRole('heading', { name: 'Plugin jobs' }).waitFor();
  await p.locator('.side').getByRole('link', { name: 'Extensions' }).click();
  await p.getByRole('heading', { name: 'Extensions' }).waitFor();
  assert.equal(asked.length, 2);
  // Besides the first look before sign-in (401), the refused fetch is all the console reports.
  assert.deepEqual(seen.filter((m) => !m.includes('plugin-screens.js') && !/status of 401 /.test(m)), []);
  await p.close();
});

test('a package is installed from a file only after its report was read, and walks through its lifecycle', async () => {
  await page.locator('.side').getByRole('link', { name: 'Plugins' }).click();
  assert.equal(new URL(page.url()).hash, '#/plugins');
  await page.getByText('No plugins yet. Install one from a file or the catalogue.').waitFor();

  // A package dropped on the screen is inspected as a chosen one is.
  await page.locator('section.plugins').dispatchEvent('drop', {
    dataTransfer: await page.evaluateHandle((bytes) => {
      const t = new DataTransfer();
      t.items.add(new File([new Uint8Array(bytes)], 'dropped.vizediraz'));
      return t;
    }, [...packages.bad]),
  });
  await alert(page).getByText('Manifest invalid').waitFor();
  await page.reload();

  // A package the server refuses: its problem in words, no review.
  await page.getByLabel('Install from file').setInputFiles(join(files, 'broken.vizediraz'));
  await alert(page).getByText('Manifest invalid').waitFor();
  assert.match(await alert(page).textContent(), /missing property "description"/);
  assert.equal(await page.getByRole('dialog').count(), 0);

  // The report comes first; cancelling installs nothing.
  await page.getByLabel('Install from file').setInputFiles(join(files, 'notes-helper.vizediraz'));
  const review = page.getByRole('dialog', { name: 'Review package' });
  await review.waitFor();
  const facts = review.getByLabel('Package facts');
  assert.equal(await fact(facts, 'Id').textContent(), 'zar.test.notes');
  assert.equal(await fact(facts, 'Version').textContent(), '1.0.0');
  assert.equal(await fact(facts, 'Publisher').textContent(), 'Test Publisher');
  assert.match(await fact(facts, 'Signature').textContent(), /^unsigned/);
  assert.equal(await fact(facts, 'Licence').textContent(), 'MIT');
  assert.equal(await review.getByRole('list', { name: 'Requested grants' }).textContent(), 'plugin.progress (no scope)');
  assert.ok(await review.locator('img.plugin-icon').evaluate((img) => img.complete && img.naturalWidth > 0));
  await review.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('.note', { hasText: 'Nothing was installed.' }).waitFor();
  assert.equal((await call('GET', '/api/v1/plugins')).plugins.length, 0);

  await page.getByLabel('Install from file').setInputFiles(join(files, 'notes-helper.vizediraz'));
  await review.getByRole('button', { name: 'Install' }).click();
  const row = page.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Notes Helper/ });
  await row.getByRole('cell', { name: 'installed', exact: true }).waitFor();
  await row.getByRole('cell', { name: '1.0.0', exact: true }).waitFor();
  await screenshots(page, out, 'plugins', () => row.waitFor());

  await row.getByRole('link', { name: 'Notes Helper' }).click();
  assert.equal(new URL(page.url()).hash, '#/plugins/zar.test.notes');
  const state = page.getByLabel('Plugin state');
  const actions = page.getByRole('toolbar', { name: 'Plugin actions' });
  // Enabling before approval is refused by the server, in its words.
  await actions.getByRole('button', { name: 'Enable' }).click();
  await alert(page).getByText('Lifecycle precondition failed').waitFor();
  assert.match(await alert(page).textContent(), /enable without approval/);

  await actions.getByRole('button', { name: 'Approve' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'approved');
  const grants = page.getByRole('group', { name: 'Grants' });
  await grants.getByRole('button', { name: 'Grant all' }).click();
  await grants.getByText('granted', { exact: true }).waitFor();
  assert.ok(await grants.getByRole('checkbox').isChecked());
  await actions.getByRole('button', { name: 'Enable' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'enabled');
  await until(async () => (await fact(state, 'Runtime').textContent()) === 'ready');
  await screenshots(page, out, 'plugin-page', () => state.waitFor());

  await actions.getByRole('button', { name: 'Disable' }).click();
  await until(async () => (await fact(state, 'State').textContent()) === 'disabled');

  // An update is reviewed first; the release it replaces stays for a rollback.
  await page.getByLabel('Update from file').setInputFiles(join(files, 'notes-helper-1.1.vizediraz'));
  const update = page.getByRole('dialog', { name: 'Review update' });
  assert.equal(await fact(update.getByLabel('Package facts'), 'Version').textContent(), '1.1.0');
  await update.getByRole('button', { name: 'Update' }).click();
  await until(async () => (await fact(state, 'Version').textContent()) === '1.1.0');
  const releases = page.getByRole('table', { name: 'Releases' });
  await releases.getByRole('button', { name: 'Roll back to 1.0.0' }).click();
  await until(async () => (await fact(state, 'Version').textContent()) === '1.0.0');
  // A package repacking the installed version asks for the acknowledgement.
  await page.getByLabel('Update from file').setInputFiles(join(files, 'notes-helper-repacked.vizediraz'));
  await update.getByRole('checkbox', { name: /same version \(1\.0\.0\)/ }).check();
  await update.getByRole('button', { name: 'Update' }).click();
  await until(async () => (await releases.getByRole('row').count()) === 4);
  await releases.getByText('(repacked)').waitFor();

  // A change made by another client shows without a reload: it is quarantined elsewhere.
  const { plugin } = await call('GET', '/api/v1/plugins/zar.test.notes');
  await call('POST', '/api/v1/plugins/zar.test.notes/quarantine', { content_digest: plugin.content_digest, reason: 'looks-odd' }, { 'If-Match': await registryTag() });
  await page.getByRole('status').getByText('Quarantined: looks-odd').waitFor({ timeout: 15000 });
  assert.equal(await fact(state, 'State').textContent(), 'quarantined');
  const history = page.getByRole('list', { name: 'Update history' });
  await history.waitFor();
  assert.ok((await history.getByRole('listitem').count()) >= 1);

  await actions.getByRole('button', { name: 'Remove' }).click();
  const confirm = page.getByRole('dialog', { name: /Remove Notes Helper/ });
  await confirm.getByRole('button', { name: 'Remove' }).click();
  await page.waitForFunction(() => location.hash === '#/plugins');
  await page.getByText('No plugins yet. Install one from a file or the catalogue.').waitFor();
  assert.equal((await call('GET', '/api/v1/plugins')).plugins.length, 0);
});

test('a plugin from the catalogue is reviewed and installed; a release that does not match is refused', async () => {
  await page.goto(server.base + '/#/plugins');
  await page.getByRole('button', { name: 'Catalogue' }).click();
  const shelf = page.getByRole('region', { name: 'Catalogue' });
  await shelf.getByRole('listitem', { name: 'Tampered Plugin' }).getByRole('button', { name: 'Install Tampered Plugin' }).click();
  await alert(page).waitFor();
  assert.match(await alert(page).textContent(), /digest/i);
  assert.doesNotMatch(await alert(page).textContent(), /internal error|\{/);
  assert.equal(await page.getByRole('dialog').count(), 0);

  await shelf.getByRole('button', { name: 'Install Shop Plugin' }).click();
  const review = page.getByRole('dialog', { name: 'Review package' });
  assert.equal(await fact(review.getByLabel('Package facts'), 'Id').textContent(), 'zar.test.shop');
  await review.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Shop Plugin/ }).getByRole('cell', { name: 'installed', exact: true }).waitFor();
  await shelf.getByRole('listitem', { name: 'Shop Plugin' }).getByText('Installed (2.0.0)').waitFor();
  await screenshots(page, out, 'plugin-catalogue', () => shelf.waitFor());
});

test('trust store keys are added and revoked, each change confirmed', async () => {
  await page.goto(server.base + '/#/plugins');
  const trust = page.getByRole('region', { name: 'Trust store' });
  await trust.getByText('No keys yet.', { exact: false }).waitFor();
  const key = generateKeyPairSync('ed25519').publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');

  const form = async (publicKey) => {
    await trust.getByRole('button', { name: 'Add key' }).click();
    await trust.getByLabel('Key id').fill('publisher-1');
    await trust.getByLabel('Public key (base64)').fill(publicKey);
    await trust.getByLabel('Display name').fill('Publisher One');
    await trust.getByLabel('Plugin ids it may sign (comma separated)').fill('zar.test.notes');
    await trust.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('dialog', { name: /Trust packages signed by the key publisher-1/ }).getByRole('button', { name: 'Add key' }).click();
  };
  // A key that is not 32 bytes of base64 is refused at the server.
  await form('not a key');
  await trust.locator('.problem').waitFor();
  assert.doesNotMatch(await trust.locator('.problem').textContent(), /internal error|\{/);
  await trust.getByRole('button', { name: 'Cancel' }).click();

  await form(key);
  const row = trust.getByRole('row', { name: /publisher-1/ });
  await row.getByRole('cell', { name: 'trusted' }).waitFor();
  assert.equal((await call('GET', '/api/v1/plugins/trust-store')).keys[0].public_key, key);

  // Cancelling the confirmation leaves the key trusted.
  await row.getByRole('button', { name: 'Revoke publisher-1' }).click();
  await page.getByRole('dialog', { name: /Revoke the key publisher-1/ }).getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await call('GET', '/api/v1/plugins/trust-store')).keys[0].revoked_at, undefined);
  await row.getByRole('button', { name: 'Revoke publisher-1' }).click();
  await page.getByRole('dialog', { name: /Revoke the key publisher-1/ }).getByRole('button', { name: 'Revoke' }).click();
  await row.getByRole('cell', { name: /^revoked/ }).waitFor();
  await screenshots(page, out, 'plugin-trust', () => row.waitFor());
});

// A plugin staged, installed, approved with grants and enabled through the API.
async function installEnabled(pkg, id, grants) {
  const res = await fetch(server.base + '/api/v1/plugins/stages', {
    method: 'POST',
    body: pkg,
    headers: { Cookie: cookie, Origin: server.base, 'Content-Type': 'application/vnd.zar.plugin+zip' },
  });
  const stage = await res.json();
  const at = `/api/v1/plugins/${id}`;
  await call('POST', `${at}/install`, { stage_token: stage.stage_token, archive_digest: stage.archive_digest, content_digest: stage.content_digest });
  const digest = stage.content_digest;
  await call('POST', `${at}/approve`, { content_digest: digest }, { 'If-Match': await registryTag() });
  await call('PUT', `${at}/grants`, { content_digest: digest, grants }, { 'If-Match': await registryTag() });
  await call('POST', `${at}/enable`, { content_digest: digest }, { 'If-Match': await registryTag() });
  return digest;
}

// An enabled plugin that may write text files and whose jobs keep their progress and
// log lines.
function installJobsPlugin() {
  const pkg = pluginPackage({
    id: 'zar.test.jobs',
    name: 'Job Runner',
    version: '1.0.0',
    extra: [
      '[[requests]]\ncapability = "project.files.write"\nscope = { extensions = [".txt"] }',
      '[[requests]]\ncapability = "plugin.progress"',
      '[[requests]]\ncapability = "plugin.log"\n',
    ].join('\n'),
  });
  const grants = [{ capability: 'project.files.write', scope: { extensions: ['.txt'] } }, { capability: 'plugin.progress' }, { capability: 'plugin.log' }];
  return installEnabled(pkg, 'zar.test.jobs', grants);
}

test('plugin jobs show their progress and log, cancel, and lead to the files they wrote', async () => {
  await installJobsPlugin();
  const commit = { commit: { artifacts: [{ path: 'out/a-1.txt', unit_index: 0 }, { path: 'out/a-2.txt', unit_index: 1 }] } };
  await call('POST', '/api/v1/plugin-jobs', { plugin_id: 'zar.test.jobs', kind: 'noop-commit', source_path: 'a.txt', unit_count: 2, params: commit });
  // A job that waits a minute a unit, to be cancelled from the page.
  await call('POST', '/api/v1/plugin-jobs', { plugin_id: 'zar.test.jobs', kind: 'noop', source_path: 'a.txt', unit_count: 3, unit_delay_ms: 60000 });

  await page.goto(server.base + '/#/plugins');
  await page.locator('.side').getByRole('link', { name: 'Plugin jobs' }).click();
  assert.equal(new URL(page.url()).hash, '#/plugin-jobs');
  const jobs = page.getByRole('list', { name: 'Plugin jobs' });
  const written = jobs.getByRole('listitem', { name: 'noop-commit job of zar.test.jobs' });
  await written.getByText('completed · 2 of 2').waitFor({ timeout: 15000 });
  await written.getByRole('button', { name: 'Show log' }).click();
  await written.getByRole('list', { name: 'Job log' }).getByText('unit 2/2 done').waitFor();
  await written.getByRole('list', { name: 'Job log' }).getByText('finished: completed').waitFor();

  const waiting = jobs.getByRole('listitem', { name: 'noop job of zar.test.jobs' });
  await waiting.getByText(/^running · 0 of 3/).waitFor({ timeout: 15000 });
  await waiting.getByRole('button', { name: 'Cancel' }).click();
  await waiting.getByText(/^cancelled · /).waitFor({ timeout: 15000 });
  assert.equal(await waiting.getByRole('button', { name: 'Cancel' }).count(), 0);
  await screenshots(page, out, 'plugin-jobs', () => jobs.waitFor());

  await written.getByRole('list', { name: 'Files written' }).getByRole('link', { name: '@home/out/a-2.txt' }).click();
  await page.waitForFunction(() => decodeURIComponent(location.hash) === '#/file/@home/out/a-2.txt');
});

test("a plugin's settings form saves under the version read, shows the schema's refusal at its field and offers a reload", async () => {
  const schema = {
    type: 'object',
    additionalProperties: false,
    properties: {
      mode: { type: 'string', title: 'Mode', enum: ['a', 'b'], default: 'a' },
      count: { type: 'integer', title: 'Count', default: 3 },
      note: { type: 'string', title: 'Note', default: '' },
    },
  };
  const pkg = pluginPackage({
    id: 'zar.test.form',
    name: 'Form Plugin',
    version: '1.0.0',
    extra: '[contributions.settings]\nschema = "settings.json"\ntitle = "Form of the test"\n',
    files: [['settings.json', JSON.stringify(schema)]],
  });
  const digest = await installEnabled(pkg, 'zar.test.form', []);

  await page.goto(server.base + '/#/plugins/zar.test.form');
  const form = page.getByRole('form', { name: 'Form of the test' });
  await form.getByLabel('Mode').selectOption('b');
  await form.getByLabel('Count').fill('1.5');
  await form.getByRole('button', { name: 'Save settings' }).click();
  await form.locator('.field-error', { hasText: 'expected integer' }).waitFor();
  assert.equal(await form.getByLabel('Count').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Count').fill('5');
  await form.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('.note', { hasText: 'Settings saved.' }).waitFor();
  const saved = await call('GET', `/api/v1/plugin-settings/zar.test.form?content_digest=${encodeURIComponent(digest)}`);
  assert.deepEqual(saved.values, { mode: 'b', count: 5, note: '' });

  // Another client saves meanwhile: this page's save is refused and a reload shows theirs.
  await call('PUT', '/api/v1/plugin-settings/zar.test.form', { content_digest: digest, values: { mode: 'a', count: 7, note: 'theirs' } }, { 'If-Match': saved.etag });
  await form.getByLabel('Note').fill('mine');
  await form.getByRole('button', { name: 'Save settings' }).click();
  await form.getByRole('alert').getByText(/^Not saved: the settings were changed elsewhere/).waitFor();
  await form.getByRole('alert').getByRole('button', { name: 'Reload' }).click();
  await until(async () => (await form.getByLabel('Note').inputValue()) === 'theirs');
  assert.equal(await form.getByLabel('Count').inputValue(), '7');
  await screenshots(page, out, 'plugin-settings', () => form.waitFor());
});

test('a user who may only run plugins sees the screens without their buttons', async () => {
  const viewer = await signedInPage('viewer', 'battery staple');
  await viewer.locator('.side').getByRole('link', { name: 'Plugins' }).click();
  await viewer.getByText('installing or changing them needs the plugins.manage permission', { exact: false }).waitFor();
  const row = viewer.getByRole('table', { name: 'Plugins' }).getByRole('row', { name: /Job Runner/ });
  await row.getByRole('cell', { name: 'enabled', exact: true }).waitFor();
  assert.equal(await viewer.getByRole('button', { name: 'Install from file' }).count(), 0);
  assert.equal(await viewer.getByRole('region', { name: 'Trust store' }).count(), 0);
  await row.getByRole('link', { name: 'Job Runner' }).click();
  await fact(viewer.getByLabel('Plugin state'), 'State').getByText('enabled').waitFor();
  assert.equal(await viewer.getByRole('toolbar', { name: 'Plugin actions' }).count(), 0);
  const boxes = viewer.getByRole('group', { name: 'Grants' }).getByRole('checkbox');
  assert.equal(await boxes.count(), 3);
  for (const box of await boxes.all()) assert.ok(await box.isDisabled());
  await screenshots(viewer, out, 'plugins-read-only', () => row.or(viewer.getByLabel('Plugin state')).first().waitFor());
  await viewer.close();
});

test('an extension package is reviewed before it is installed, then enabled with its hosts and removed', async () => {
  const manifest = (main) =>
    JSON.stringify({
      schema: 'zar.extension.manifest/v1',
      id: 'clock',
      name: 'Clock',
      version: '1.0',
      description: 'Shows the time.',
      main,
      views: [{ id: 'face', title: 'Face' }],
      network_origins: ['https://time.example'],
    });
  writeFileSync(join(files, 'clock.zyrextension'), zip([['manifest.json', manifest('main.js')], ['main.js', 'export default 1;\n']]));
  writeFileSync(join(files, 'broken.zyrextension'), zip([['manifest.json', manifest('missing.js')]]));

  await page.goto(server.base + '/#/plugins');
  await page.locator('.side').getByRole('link', { name: 'Extensions' }).click();
  assert.equal(new URL(page.url()).hash, '#/extensions');
  await page.getByText('No extensions yet.', { exact: false }).waitFor();

  await page.getByLabel('Upload package').setInputFiles(join(files, 'broken.zyrextension'));
  await alert(page).getByText('Bad Request').waitFor();
  assert.match(await alert(page).textContent(), /manifest main "missing\.js" is missing from archive/);

  const review = page.getByRole('dialog', { name: 'Review extension' });
  await page.getByLabel('Upload package').setInputFiles(join(files, 'clock.zyrextension'));
  assert.equal(await fact(review, 'Id').textContent(), 'clock');
  assert.equal(await fact(review, 'Version').textContent(), '1.0');
  // Escape cancels the review wherever the focus was, as in every dialog; so does Cancel.
  await page.keyboard.press('Escape');
  await review.waitFor({ state: 'detached' });
  await page.getByLabel('Upload package').setInputFiles(join(files, 'clock.zyrextension'));
  await review.getByRole('button', { name: 'Cancel' }).click();
  await page.getByText('No extensions yet.', { exact: false }).waitFor();
  await page.getByLabel('Upload package').setInputFiles(join(files, 'clock.zyrextension'));
  await review.getByRole('button', { name: 'Install' }).click();

  const clock = page.getByRole('list', { name: 'Extensions' }).getByRole('listitem', { name: 'Clock' });
  await clock.getByText('clock · 1.0 · package · disabled').waitFor();
  assert.equal(await fact(clock, 'Views').textContent(), 'Face');
  assert.equal(await fact(clock, 'Fetches from').textContent(), 'https://time.example');
  await clock.getByRole('button', { name: 'Enable' }).click();
  await page.getByRole('dialog', { name: /https:\/\/time\.example/ }).getByRole('button', { name: 'Enable' }).click();
  await clock.getByText('clock · 1.0 · package · enabled').waitFor();
  assert.equal(await fact(clock, 'Fetches from').textContent(), 'https://time.example (approved)');
  await screenshots(page, out, 'extensions', () => clock.waitFor());

  await clock.getByRole('button', { name: 'Disable' }).click();
  await clock.getByText('clock · 1.0 · package · disabled').waitFor();
  await clock.getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog', { name: /Remove Clock/ }).getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No extensions yet.', { exact: false }).waitFor();
});

test('a folder of this computer is linked for development, its view opens from it, and the link is removed', async () => {
  const empty = join(files, 'not-an-extension');
  mkdirSync(empty, { recursive: true });
  writeFileSync(join(empty, 'main.js'), 'export default 1;\n');
  const sketch = join(files, 'sketch');
  mkdirSync(sketch, { recursive: true });
  writeFileSync(
    join(sketch, 'manifest.json'),
    JSON.stringify({ schema: 'zar.extension.manifest/v1', id: 'sketch', name: 'Sketch', version: '0.1.0', main: 'main.js', views: [{ id: 'pad', title: 'Sketch pad' }] }),
  );
  writeFileSync(join(sketch, 'main.js'), "export function mount(root) { root.textContent = 'drawn from the folder'; }\n");

  await page.goto(server.base + '/#/extensions');
  await page.getByText('No extensions yet.', { exact: false }).waitFor();
  const form = page.getByRole('form', { name: 'Add development link' });
  // A folder without a manifest is refused in the route's words, and nothing is linked.
  await form.getByLabel('Development folder').fill(empty);
  await form.getByRole('button', { name: 'Link folder' }).click();
  await alert(page).getByText('Bad Request').waitFor();
  assert.match(await alert(page).textContent(), /manifest/);
  assert.doesNotMatch(await alert(page).textContent(), /^\{|internal error/);
  await page.getByText('No extensions yet.', { exact: false }).waitFor();

  await form.getByLabel('Development folder').fill(sketch);
  await form.getByRole('button', { name: 'Link folder' }).click();
  const linked = page.getByRole('list', { name: 'Extensions' }).getByRole('listitem', { name: 'Sketch' });
  await linked.getByText('sketch · 0.1.0 · development link · enabled').waitFor();
  await linked.getByText('Linked from ' + sketch).waitFor();
  assert.equal(await form.getByLabel('Development folder').inputValue(), '');
  await screenshots(page, out, 'extensions-development', () => linked.waitFor());

  // Its view joins the menus and runs the folder's own module.
  await page.locator('.side').getByRole('link', { name: 'Sketch pad' }).click();
  await page.frameLocator('iframe[title="Sketch pad"]').getByText('drawn from the folder').waitFor();

  await page.goto(server.base + '/#/extensions');
  await linked.getByRole('button', { name: 'Remove link' }).click();
  await page.getByRole('dialog', { name: /Remove the development link of Sketch/ }).getByRole('button', { name: 'Remove link' }).click();
  await page.getByText('No extensions yet.', { exact: false }).waitFor();
  await page.locator('.side').getByRole('link', { name: 'Extensions' }).waitFor();
  assert.equal(await page.locator('.side').getByRole('link', { name: 'Sketch pad' }).count(), 0);
  // The folder itself stays.
  assert.ok(readFileSync(join(sketch, 'manifest.json'), 'utf8').includes('sketch'));
});

test('the plugin screens broke no policy and threw nothing', async () => {
  // The first look before sign-in (401) and the refusals the journeys asked for: the
  // broken package and the early enable (422/409), the bad key and the folder without a
  // manifest (400).
  // Chromium knows no navigate-to directive, which the frame of a development link's
  // view carries.
  const unexpected = problems.filter((p) => !/status of (400|401|409|422) |directive 'navigate-to'/.test(p));
  assert.deepEqual(unexpected, []);
});
