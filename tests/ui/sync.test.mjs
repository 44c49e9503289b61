// The Sync screen end to end: headless Chromium against `zar serve` with sign-in on,
// remotes added through the page's forms with real peers behind them (a folder outside
// the project, the npm S3 server, sshd, pyftpdlib and apache2's WebDAV on 127.0.0.1), bindings pushed and pulled with the
// files checked on both sides, listeners with their address and their key kept in
// config.toml, and the header's sync line. Screenshots at 1280 and 390 px go to
// ZAR_UI_OUT (or a temporary folder).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchChromium, needChromium, removeTree, repo, screenshotDir, serve, tempProject, until, watchProblems, zar, zarBinary } from './harness.mjs';

needChromium();

const out = screenshotDir();
let root, peerDir, server, browser, page, s3, sshd;
const problems = [];
// OpenSSH's sshd on 127.0.0.1 as a throwaway account with a password (PAM checks only
// the running account's own password, so sshd runs as it), sftp only, in a data folder;
// and a HOME for zar whose known_hosts holds the server's key. Needs root; null without.
async function startSSHD() {
  if (process.getuid() !== 0 || !existsSync('/usr/sbin/sshd') || !existsSync('/usr/sbin/useradd')) return null;
  const dir = tempProject('zar-ui-sshd-');
  chmodSync(dir, 0o755);
  const user = 'zarui' + randomBytes(3).toString('hex');
  const password = randomBytes(12).toString('hex');
  const run = (cmd, args, input) => {
    const r = spawnSync(cmd, args, { input, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  run('/usr/sbin/useradd', ['-M', '-d', dir, '-s', '/usr/sbin/nologin', user]);
  run('/usr/sbin/chpasswd', [], `${user}:${password}\n`);
  run('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'hostkey')]);
  mkdirSync(join(dir, 'data'));
  const port = await freePort();
  writeFileSync(
    join(dir, 'sshd_config'),
    [`ListenAddress 127.0.0.1:${port}`, `HostKey ${dir}/hostkey`, 'PidFile none', 'UsePAM yes', 'StrictModes no', 'PasswordAuthentication yes',
      'KbdInteractiveAuthentication yes', 'PermitRootLogin no', `AllowUsers ${user}`, 'Subsystem sftp internal-sftp', `ForceCommand internal-sftp -d ${dir}/data`, ''].join('\n'),
  );
  const uid = Number(run('/usr/bin/id', ['-u', user]).trim());
  const gid = Number(run('/usr/bin/id', ['-g', user]).trim());
  run('/usr/bin/chown', ['-R', `${uid}:${gid}`, dir]);
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(dir, 'sshd_config')], { uid, gid, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  await until(() => {
    if (child.exitCode !== null) throw new Error(`sshd exited: ${log}`);
    return log.includes(`Server listening on 127.0.0.1 port ${port}`);
  }, 30000);
  const home = tempProject('zar-ui-sshhome-');
  mkdirSync(join(home, '.ssh'), { mode: 0o700 });
  const [type, key] = readFileSync(join(dir, 'hostkey.pub'), 'utf8').split(' ');
  writeFileSync(join(home, '.ssh', 'known_hosts'), `[127.0.0.1]:${port} ${type} ${key}\n`);
  return {
    port, user, password, home, data: join(dir, 'data'),
    stop: async () => {
      if (child.exitCode === null) await new Promise((r) => (child.once('exit', r), child.kill('SIGKILL')));
      await until(() => spawnSync('/usr/bin/pgrep', ['-u', user]).status !== 0, 10000).catch(() => {});
      spawnSync('/usr/sbin/userdel', ['-f', user]);
      removeTree(dir);
      removeTree(home);
    },
  };
}

const configText = () => readFileSync(join(root, '.zevarizov', 'config.toml'), 'utf8');

before(async () => {
  root = tempProject('zar-ui-sync-');
  peerDir = tempProject('zar-ui-sync-peer-');
  mkdirSync(join(root, 'notes'));
  writeFileSync(join(root, 'notes', 'a.txt'), 'alpha\n');
  writeFileSync(join(root, 'notes', 'b.txt'), 'beta\n');
  // Enough files that a push is seen while it runs.
  mkdirSync(join(root, 'bulk'));
  for (let i = 0; i < 1500; i++) writeFileSync(join(root, 'bulk', `n${i}.txt`), `note ${i}\n`);
  zar(root, ['init']);
  zar(root, ['user', 'add', 'admin', '--admin', '--password-stdin'], 'correct horse\n');
  // zar reads the SFTP server's host key from the known_hosts of its HOME.
  sshd = await startSSHD();
  if (sshd) process.env.HOME = sshd.home;
  server = await serve(root);

  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US', acceptDownloads: true });
  watchProblems(page, problems);
  await page.goto(server.base + '/');
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill('correct horse');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.brand-name').getByText(/zar-ui-sync-/).waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await s3?.close();
  await sshd?.stop();
  for (const d of [root, peerDir]) if (d) removeTree(d);
});

const main = () => page.locator('main.main');
const remotes = () => page.getByRole('region', { name: 'Remotes' }).or(page.locator('section[aria-label="Remotes"]'));
const bindings = () => page.locator('section[aria-label="Bindings"]');
const listeners = () => page.locator('section[aria-label="Listeners"]');

async function screenshots(name) {
  await page.screenshot({ path: join(out, `${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await main().getByRole('heading', { name: 'Sync' }).waitFor();
  await page.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, 'no sideways scrolling at 390 px');
  await page.setViewportSize({ width: 1280, height: 800 });
}

// Fills the new-remote form: the kind first, since it decides which fields are there.
async function fillRemote(fields) {
  await remotes().getByRole('button', { name: 'New remote' }).click();
  const form = page.getByRole('form', { name: 'New remote' });
  await form.getByLabel('Kind').selectOption(fields.provider);
  for (const [label, value] of Object.entries(fields)) {
    if (label === 'provider') continue;
    if (typeof value === 'boolean') await form.getByLabel(label).setChecked(value);
    else if (label === 'Sign in with') await form.getByLabel(label).selectOption(value);
    else await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: 'Add remote' }).click();
  return form;
}

test('the sync screen opens from the menu and says what to do first', async () => {
  await page.locator('.side').getByRole('link', { name: 'Sync' }).click();
  assert.equal(new URL(page.url()).hash, '#/sync');
  await remotes().getByText(/No remotes yet\. Add one/).waitFor();
  await bindings().getByText('Nothing is synced yet. Add a remote first, then bind a project folder to it here.').waitFor();
  await listeners().getByText(/No folder is served to peers/).waitFor();
  await screenshots('sync-empty');
});

test('a remote the engine refuses stays in the form with the reason', async () => {
  const cases = [
    { fields: { provider: 'folder', Name: 'inside', Folder: join(root, 'notes') }, reason: /folder remote must be outside the project/ },
    { fields: { provider: 's3', Name: 'nobucket', Endpoint: '127.0.0.1:9' }, reason: /invalid remote bucket/ },
    { fields: { provider: 'sftp', Name: 'nouser', Server: '127.0.0.1:22' }, reason: /sync credentials missing/ },
  ];
  for (const c of cases) {
    const form = await fillRemote(c.fields);
    await form.getByRole('alert').getByText(c.reason).waitFor();
    await form.getByRole('button', { name: 'Cancel' }).click();
  }
  await remotes().getByText(/No remotes yet/).waitFor();
});

test('a folder remote: tested, bound, pushed with progress, pulled back and removed', async () => {
  await fillRemote({ provider: 'folder', Name: 'backup', Folder: peerDir });
  const row = remotes().getByRole('row', { name: 'Remote backup' });
  await row.getByText(peerDir).waitFor();
  await row.getByRole('button', { name: 'Test backup' }).click();
  await row.getByText('Connected: backup answers and can be used.').waitFor();

  // A binding the engine refuses, then two it takes.
  await bindings().getByText(/No folder is bound yet/).waitFor();
  const form = page.getByRole('form', { name: 'New binding' });
  await form.getByLabel('Project folder').fill('../outside');
  await form.getByRole('button', { name: 'Bind' }).click();
  await form.getByRole('alert').getByText(/path escapes project root/).waitFor();
  await form.getByLabel('Project folder').fill('notes');
  await form.getByLabel('Remote path').fill('n');
  await form.getByRole('button', { name: 'Bind' }).click();
  const notes = bindings().getByRole('row', { name: 'Binding @home/notes' });
  await notes.waitFor();
  await form.getByLabel('Project folder').fill('bulk');
  await form.getByLabel('Remote path').fill('bulk');
  await form.getByRole('button', { name: 'Bind' }).click();
  const bulk = bindings().getByRole('row', { name: 'Binding @home/bulk' });
  await bulk.waitFor();

  await notes.getByRole('button', { name: 'Push @home/notes' }).click();
  const outcome = bindings().getByRole('status', { name: 'Last run' });
  await outcome.getByText('Push of @home/notes finished: 2 files uploaded, 0 files unchanged (11 B in 2 files handled).').waitFor();
  assert.equal(readFileSync(join(peerDir, 'n', 'a.txt'), 'utf8'), 'alpha\n');
  await outcome.getByText('Files handled', { exact: true }).click();
  await outcome.getByText('notes/b.txt').waitFor();

  // The other side changes one file and adds one; a pull brings both.
  writeFileSync(join(peerDir, 'n', 'b.txt'), 'beta, from the peer\n');
  writeFileSync(join(peerDir, 'n', 'c.txt'), 'gamma\n');
  await notes.getByRole('button', { name: 'Pull @home/notes' }).click();
  await outcome.getByText(/^Pull of @home\/notes finished: 2 files downloaded, 1 file unchanged/).waitFor();
  assert.equal(readFileSync(join(root, 'notes', 'b.txt'), 'utf8'), 'beta, from the peer\n');
  assert.equal(readFileSync(join(root, 'notes', 'c.txt'), 'utf8'), 'gamma\n');

  // A large push: every text of the progress box is kept as it changes.
  await page.evaluate(() => {
    window.syncTexts = [];
    const box = document.querySelector('section[aria-label="Bindings"]');
    new MutationObserver(() => {
      const p = box.querySelector('[aria-label="Sync progress"]');
      if (p) window.syncTexts.push(p.textContent);
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
  await bulk.getByRole('button', { name: 'Push @home/bulk' }).click();
  await outcome.getByText(/^Push of @home\/bulk finished: 1,500 files uploaded/).waitFor({ timeout: 60000 });
  // Once the run is over nothing says it still runs, though the stream may drop records.
  await bindings().getByLabel('Sync progress').waitFor({ state: 'detached' });
  await page.getByRole('status', { name: 'Sync status' }).waitFor({ state: 'detached' });
  const seen = await page.evaluate(() => window.syncTexts);
  assert.ok(seen.some((t) => /^Pushing @home\/bulk with backup · \d+ of 1,500 files/.test(t)), `progress shown: ${JSON.stringify(seen.slice(0, 3))}`);
  assert.equal(readdirSync(join(peerDir, 'bulk')).length, 1500);
  await screenshots('sync-folder');

  // A run that stops: the remote's folder is now a file. The error is shown on the
  // screen and in the header.
  rmSync(peerDir, { recursive: true, force: true });
  writeFileSync(peerDir, 'not a folder\n');
  await notes.getByRole('button', { name: 'Push @home/notes' }).click();
  await outcome.getByText(/^Push of @home\/notes stopped:/).waitFor();
  await outcome.getByRole('alert').getByText(/^Failed: /).waitFor();
  await page.getByRole('status', { name: 'Sync status' }).getByText(/^Sync failed: /).waitFor();
  rmSync(peerDir, { force: true });
  mkdirSync(peerDir);

  await notes.getByRole('button', { name: 'Remove binding @home/notes' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove binding' }).click();
  await notes.waitFor({ state: 'detached' });
  await row.getByRole('button', { name: 'Remove backup' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
  await remotes().getByText(/No remotes yet/).waitFor();
  await bindings().getByText(/Nothing is synced yet/).waitFor();
});

// The npm S3 server of the transport suites, in this process, with one bucket.
async function startS3() {
  const moduleDir = join(dirname(dirname(zarBinary())), 'npm', 'node_modules', '@20minutes', 's3rver');
  if (!existsSync(join(moduleDir, 'package.json'))) return null;
  const S3rver = createRequire(import.meta.url)(moduleDir);
  const port = await freePort();
  const data = tempProject('zar-ui-s3-');
  const s = new S3rver({ address: '127.0.0.1', port, directory: data, silent: true, allowMismatchedSignatures: false, configureBuckets: [{ name: 'notes' }] });
  await s.run();
  return { port, data, close: async () => (await s.close(), removeTree(data)) };
}

test('an S3 remote: its keys are typed once, never shown, and a push reaches the bucket', async (t) => {
  s3 = await startS3();
  if (!s3) return t.skip('the npm S3 server is not installed (scripts/deps.sh)');
  await fillRemote({ provider: 's3', Name: 'bucket', Endpoint: `http://127.0.0.1:${s3.port}`, Bucket: 'notes', 'Bucket in the path (for stores without bucket host names)': true, 'Access key': 'S3RVER', 'Secret key': 'S3RVER' });
  const row = remotes().getByRole('row', { name: 'Remote bucket' });
  await row.getByText('keys, when given, kept in config.toml').waitFor();
  assert.match(configText(), /S3RVER/);
  await row.getByRole('button', { name: 'Test bucket' }).click();
  await row.getByText('Connected: bucket answers and can be used.').waitFor();

  // The change form shows that the secret is set, never the secret itself.
  await row.getByRole('button', { name: 'Change bucket' }).click();
  const change = page.getByRole('form', { name: 'Change remote bucket' });
  assert.equal(await change.getByLabel('Secret key').inputValue(), '');
  assert.equal(await change.getByLabel('Secret key').getAttribute('placeholder'), 'set: type a new one to replace it');
  assert.ok(!(await page.content()).includes('S3RVER'), 'no key in the page');
  await change.getByLabel('Secret key').fill('wrong');
  await change.getByRole('button', { name: 'Save remote' }).click();
  await change.waitFor({ state: 'detached' });
  await row.getByRole('button', { name: 'Test bucket' }).click();
  await row.getByText(/^Cannot connect: /).waitFor();
  await row.getByRole('button', { name: 'Change bucket' }).click();
  await change.getByLabel('Secret key').fill('S3RVER');
  await change.getByRole('button', { name: 'Save remote' }).click();
  await change.waitFor({ state: 'detached' });

  const form = page.getByRole('form', { name: 'New binding' });
  await form.getByRole('combobox', { name: /^Remote/ }).selectOption({ label: 'bucket' });
  await form.getByLabel('Project folder').fill('notes');
  await form.getByRole('button', { name: 'Bind' }).click();
  const b = bindings().getByRole('row', { name: 'Binding @home/notes' });
  await b.getByRole('button', { name: 'Push @home/notes' }).click();
  await bindings().getByRole('status', { name: 'Last run' }).getByText(/^Push of @home\/notes finished: 3 files uploaded/).waitFor();
  const listed = await (await fetch(`http://127.0.0.1:${s3.port}/notes?list-type=2`)).text();
  for (const key of ['a.txt', 'b.txt', 'c.txt']) assert.ok(listed.includes(`<Key>${key}</Key>`), `${key} in ${listed}`);
  await screenshots('sync-s3');
});

test('an SFTP remote signs in with its password, refuses a wrong one in words, and takes a push', async (t) => {
  if (!sshd) return t.skip('the SFTP server needs root and OpenSSH sshd');
  await fillRemote({ provider: 'sftp', Name: 'ssh', Server: `127.0.0.1:${sshd.port}`, 'Sign in with': 'password', 'User name': sshd.user, Password: 'wrong password', 'Folder on the server': 'up' });
  const row = remotes().getByRole('row', { name: 'Remote ssh' });
  await row.getByText('password set').waitFor();
  await row.getByRole('button', { name: 'Test ssh' }).click();
  await row.getByText(/^Cannot connect: /).waitFor({ timeout: 60000 });

  await row.getByRole('button', { name: 'Change ssh' }).click();
  const change = page.getByRole('form', { name: 'Change remote ssh' });
  assert.equal(await change.getByLabel('Password', { exact: true }).getAttribute('placeholder'), 'set: type a new one to replace it');
  await change.getByLabel('Password', { exact: true }).fill(sshd.password);
  await change.getByRole('button', { name: 'Save remote' }).click();
  await change.waitFor({ state: 'detached' });
  assert.ok(!(await page.content()).includes(sshd.password), 'no password in the page');
  await row.getByRole('button', { name: 'Test ssh' }).click();
  await row.getByText('Connected: ssh answers and can be used.').waitFor({ timeout: 60000 });

  mkdirSync(join(sshd.data, 'up'));
  spawnSync('/usr/bin/chown', ['--reference', sshd.data, join(sshd.data, 'up')]);
  const form = page.getByRole('form', { name: 'New binding' });
  await form.getByRole('combobox', { name: /^Remote/ }).selectOption({ label: 'ssh' });
  await form.getByLabel('Project folder').fill('notes');
  await form.getByLabel('Remote path').fill('n');
  await form.getByRole('button', { name: 'Bind' }).click();
  const b = bindings().getByRole('row', { name: 'Binding @home/notes' }).filter({ hasText: 'ssh' });
  await b.getByRole('button', { name: 'Push @home/notes' }).click();
  await bindings().getByRole('status', { name: 'Last run' }).getByText(/^Push of @home\/notes finished: 3 files uploaded/).waitFor({ timeout: 60000 });
  assert.equal(readFileSync(join(sshd.data, 'up', 'n', 'a.txt'), 'utf8'), 'alpha\n');
  await b.getByRole('button', { name: 'Remove binding @home/notes' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove binding' }).click();
  await b.waitFor({ state: 'detached' });
});

// pyftpdlib on 127.0.0.1 serving a folder to one user; null when it is not installed.
async function startFTP() {
  if (spawnSync('/usr/bin/python3', ['-c', 'import pyftpdlib']).status !== 0) return null;
  const dir = tempProject('zar-ui-ftp-');
  mkdirSync(join(dir, 'root'));
  const password = randomBytes(9).toString('hex');
  const child = spawn('/usr/bin/python3', [join(repo, 'tests', 'net', 'ftppeer', 'run.py'), join(dir, 'root'), 'sync', password], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = /PORT (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('the FTP peer ended before it listened')));
  });
  return {
    port,
    password,
    root: join(dir, 'root'),
    stop: () => {
      child.kill();
      removeTree(dir);
    },
  };
}

test('an FTP remote signs in with its password, refuses a wrong one in words, and takes a push', async (t) => {
  const ftp = await startFTP();
  if (!ftp) return t.skip('the FTP server needs python3-pyftpdlib');
  try {
    await fillRemote({ provider: 'ftp', Name: 'files', Server: `ftp://127.0.0.1:${ftp.port}`, 'User name': 'sync', Password: 'wrong', 'Folder on the server': 'up' });
    const row = remotes().getByRole('row', { name: 'Remote files' });
    await row.getByText('password set').waitFor();
    await row.getByRole('button', { name: 'Test files' }).click();
    await row.getByText(/^Cannot connect: /).waitFor({ timeout: 60000 });

    await row.getByRole('button', { name: 'Change files' }).click();
    const change = page.getByRole('form', { name: 'Change remote files' });
    await change.getByLabel('Password', { exact: true }).fill(ftp.password);
    await change.getByRole('button', { name: 'Save remote' }).click();
    await change.waitFor({ state: 'detached' });
    await row.getByRole('button', { name: 'Test files' }).click();
    await row.getByText('Connected: files answers and can be used.').waitFor({ timeout: 60000 });
    assert.ok(!(await page.content()).includes(ftp.password), 'no password in the page');

    const form = page.getByRole('form', { name: 'New binding' });
    await form.getByRole('combobox', { name: /^Remote/ }).selectOption({ label: 'files' });
    await form.getByLabel('Project folder').fill('notes');
    await form.getByLabel('Remote path').fill('n');
    await form.getByRole('button', { name: 'Bind' }).click();
    const b = bindings().getByRole('row', { name: 'Binding @home/notes' }).filter({ hasText: 'files' });
    await b.getByRole('button', { name: 'Push @home/notes' }).click();
    const count = readdirSync(join(root, 'notes')).length;
    await bindings().getByRole('status', { name: 'Last run' }).getByText(new RegExp(`^Push of @home/notes finished: ${count} files uploaded`)).waitFor({ timeout: 60000 });
    assert.equal(readFileSync(join(ftp.root, 'up', 'n', 'a.txt'), 'utf8'), 'alpha\n');
    await b.getByRole('button', { name: 'Remove binding @home/notes' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove binding' }).click();
    await b.waitFor({ state: 'detached' });
  } finally {
    ftp.stop();
  }
});

// apache2 with mod_dav on 127.0.0.1: a Basic sign-in location /basic/ over a data
// folder, its children running as nobody; null when apache2 or its modules are missing.
async function startWebDAV() {
  const mods = '/usr/lib/apache2/modules/';
  if (!existsSync('/usr/sbin/apache2') || !existsSync('/usr/bin/htpasswd') || !existsSync(mods + 'mod_dav_fs.so')) return null;
  const d = tempProject('zar-ui-dav-');
  chmodSync(d, 0o755);
  for (const sub of ['www/basic', 'lock', 'run']) mkdirSync(join(d, sub), { recursive: true });
  const root = process.getuid() === 0;
  if (root) for (const sub of ['www/basic', 'lock']) spawnSync('/usr/bin/chown', ['65534:65534', join(d, sub)]);
  const password = randomBytes(9).toString('hex');
  if (spawnSync('/usr/bin/htpasswd', ['-cb', join(d, 'htpasswd'), 'sync', password]).status !== 0) throw new Error('htpasswd failed');
  const port = await freePort();
  const conf = [
    `ServerRoot ${d}`, 'ServerName 127.0.0.1', `Listen 127.0.0.1:${port}`, `PidFile ${d}/httpd.pid`, `ErrorLog ${d}/error.log`,
    `DefaultRuntimeDir ${d}/run`, `Mutex file:${d}/run default`,
    ...['mpm_event', 'authn_core', 'authz_core', 'authz_user', 'auth_basic', 'authn_file', 'dav', 'dav_fs'].map((m) => `LoadModule ${m}_module ${mods}mod_${m}.so`),
    ...(root ? ['User #65534', 'Group #65534'] : []),
    `DavLockDB ${d}/lock/DavLock`, `DocumentRoot ${d}/www`, `<Directory ${d}/www>`, '  Require all granted', '</Directory>',
    '<Location /basic>', '  Dav On', '  AuthType Basic', '  AuthName zar', `  AuthUserFile ${d}/htpasswd`, '  Require valid-user', '</Location>', '',
  ].join('\n');
  writeFileSync(join(d, 'httpd.conf'), conf);
  const child = spawn('/usr/sbin/apache2', ['-f', join(d, 'httpd.conf'), '-DFOREGROUND'], { stdio: 'ignore', detached: true });
  await until(async () => {
    if (child.exitCode !== null) throw new Error(`apache2 ended: ${readFileSync(join(d, 'error.log'), 'utf8')}`);
    try {
      return (await fetch(`http://127.0.0.1:${port}/basic/`)).status === 401;
    } catch {
      return false;
    }
  }, 30000);
  return {
    url: `http://127.0.0.1:${port}/basic/`,
    password,
    data: join(d, 'www', 'basic'),
    stop: async () => {
      if (child.exitCode === null) await new Promise((r) => (child.once('exit', r), process.kill(-child.pid, 'SIGTERM')));
      removeTree(d);
    },
  };
}

test('a WebDAV remote signs in with its password, refuses a wrong one in words, and takes a push', async (t) => {
  const dav = await startWebDAV();
  if (!dav) return t.skip('the WebDAV server needs apache2 with mod_dav');
  try {
    await fillRemote({ provider: 'webdav', Name: 'dav', Address: dav.url, 'User name': 'sync', Password: 'wrong', 'Folder on the server': 'up' });
    const row = remotes().getByRole('row', { name: 'Remote dav' });
    await row.getByText('password set').waitFor();
    await row.getByRole('button', { name: 'Test dav' }).click();
    await row.getByText(/^Cannot connect: /).waitFor({ timeout: 60000 });

    await row.getByRole('button', { name: 'Change dav' }).click();
    const change = page.getByRole('form', { name: 'Change remote dav' });
    await change.getByLabel('Password', { exact: true }).fill(dav.password);
    await change.getByRole('button', { name: 'Save remote' }).click();
    await change.waitFor({ state: 'detached' });
    // The WebDAV remote reads its folder and the binding's folder before it writes, so
    // both are made on the server first.
    mkdirSync(join(dav.data, 'up', 'n'), { recursive: true });
    spawnSync('/usr/bin/chown', ['-R', '--reference', dav.data, join(dav.data, 'up')]);
    await row.getByRole('button', { name: 'Test dav' }).click();
    await row.getByText('Connected: dav answers and can be used.').waitFor({ timeout: 60000 });
    assert.ok(!(await page.content()).includes(dav.password), 'no password in the page');

    const form = page.getByRole('form', { name: 'New binding' });
    await form.getByRole('combobox', { name: /^Remote/ }).selectOption({ label: 'dav' });
    await form.getByLabel('Project folder').fill('notes');
    await form.getByLabel('Remote path').fill('n');
    await form.getByRole('button', { name: 'Bind' }).click();
    const b = bindings().getByRole('row', { name: 'Binding @home/notes' }).filter({ hasText: 'dav' });
    await b.getByRole('button', { name: 'Push @home/notes' }).click();
    const count = readdirSync(join(root, 'notes')).length;
    await bindings().getByRole('status', { name: 'Last run' }).getByText(new RegExp(`^Push of @home/notes finished: ${count} files uploaded`)).waitFor({ timeout: 60000 });
    assert.equal(readFileSync(join(dav.data, 'up', 'n', 'a.txt'), 'utf8'), 'alpha\n');
    await b.getByRole('button', { name: 'Remove binding @home/notes' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove binding' }).click();
    await b.waitFor({ state: 'detached' });
  } finally {
    await dav.stop();
  }
});

test('an HTTP folder remote gets a key kept in config.toml and its endpoint script from the page', async () => {
  const keys = () => [...configText().matchAll(/^key\s*=\s*"([A-Za-z0-9_-]{43})"/gm)].map((m) => m[1]);
  const before = new Set(keys());
  await fillRemote({ provider: 'http-folder', Name: 'site', Address: 'https://peer.example/sync/' });
  const row = remotes().getByRole('row', { name: 'Remote site' });
  await row.getByText('shared key set, in config.toml').waitFor();
  const key = keys().find((k) => !before.has(k));
  assert.ok(key, configText());
  assert.ok(!(await page.content()).includes(key), 'the key is not on the page');
  const script = async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('link', { name: 'Download dumbserver.php' }).click()]);
    assert.equal(download.suggestedFilename(), 'dumbserver.php');
    return readFileSync(await download.path(), 'utf8');
  };
  assert.ok((await script()).includes(key), 'the script holds the key');

  await row.getByRole('button', { name: 'New key for site' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'New key' }).click();
  await page.getByText('A new key for site is in config.toml; download the endpoint script again.').waitFor();
  const rotated = keys().find((k) => !before.has(k));
  assert.notEqual(rotated, key);
  const text = await script();
  assert.ok(text.includes(rotated) && !text.includes(key), 'the script holds the new key only');
});

test('a listener shows its address and where its key is, and is rotated and removed', async () => {
  const form = page.getByRole('form', { name: 'New listener' });
  // The project folder itself is refused.
  await form.getByLabel('Listener name').fill('laptop');
  await form.getByRole('button', { name: 'Add listener' }).click();
  await listeners().getByRole('alert').getByText('the project root itself cannot be changed').waitFor();

  await form.getByLabel('Folder to serve').fill('notes');
  await form.getByLabel('Answer peers at once').setChecked(false);
  await form.getByRole('button', { name: 'Add listener' }).click();
  const row = listeners().getByRole('row', { name: 'Listener laptop' });
  await row.getByText('off').waitFor();
  const address = await row.locator('code').textContent();
  const m = new RegExp(`^${server.base}/sync/dumb/v1/([0-9a-f]{16})$`).exec(address);
  assert.ok(m, address);
  const id = m[1];
  await row.getByText(`key: config.toml, [sync.listeners.${id}]`).waitFor();
  const keyOf = () => new RegExp(`\\[sync\\.listeners\\.${id}\\][^\\[]*key\\s*=\\s*"([^"]+)"`).exec(configText())?.[1];
  const key = keyOf();
  assert.ok(key && key.length === 43, configText());
  assert.ok(!(await page.content()).includes(key), 'the key is not on the page');

  await row.getByRole('button', { name: 'Turn on laptop' }).click();
  await row.getByText('answering').waitFor();
  await row.getByRole('button', { name: 'New key for laptop' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'New key' }).click();
  await page.getByText('A new key for laptop is in config.toml; give it to the other side.').waitFor();
  await until(() => keyOf() && keyOf() !== key);
  assert.ok(!(await page.content()).includes(keyOf()), 'the new key is not on the page');
  await screenshots('sync-listener');

  await row.getByRole('button', { name: 'Remove listener laptop' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
  await listeners().getByText(/No folder is served to peers/).waitFor();
  assert.deepEqual(problems.filter((p) => !/status of (4|5)\d\d/.test(p)), []);
});
