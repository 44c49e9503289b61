// What the browser suite and the first-paint benchmark share: a temporary project
// served by the built zar on a free loopback port, and headless Chromium driven by
// playwright-core. Both are stopped by the pid this process started.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = join(here, '..', '..');
export const chromiumPath = '/usr/bin/chromium';
// The npm packages live with the interface's sources.
const uiRequire = createRequire(join(repo, 'ui', 'package.json'));

export function zarBinary() {
  const bin = resolve(process.env.ZAR_BIN || join(repo, 'build', 'bin', 'zar'));
  if (!existsSync(bin)) throw new Error(`zar executable not found at ${bin} (set ZAR_BIN)`);
  return bin;
}

// The built program without the plugin set that ships beside it, for a screen whose
// journey starts from a project with no plugin: the executable and its modules linked
// into a folder of their own (copied where a link cannot be made). Returns the zar path.
export function programWithoutIncludedSet() {
  const from = dirname(zarBinary());
  const dir = mkdtempSync(join(tmpdir(), 'zar-program-'));
  for (const name of readdirSync(from)) {
    if (name !== 'zar' && !name.endsWith('.so')) continue;
    try {
      linkSync(join(from, name), join(dir, name));
    } catch {
      copyFileSync(join(from, name), join(dir, name));
    }
  }
  return join(dir, 'zar');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function tempProject(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function zar(root, args, input) {
  // Run inside the project, as a user would: `init` makes the project in its folder.
  const r = spawnSync(zarBinary(), args, { cwd: root, input: input ?? '', encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`zar ${args.join(' ')} failed (${r.status}): ${r.error ?? (r.stderr || r.stdout)}`);
  return r.stdout;
}

// Starts `zar serve` and waits until its health route answers; bin and env, when
// given, name another build of the program and what its environment adds.
export async function serve(root, { bin, env } = {}) {
  const port = await freePort();
  const child = spawn(bin ?? zarBinary(), ['serve', '--port', String(port)], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  // A loaded machine can take long to start a server: wait for it to answer or to
  // exit, and say so when it does neither, rather than hand back one that is not up.
  const deadline = Date.now() + 120000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`zar serve exited: ${log}`);
    try {
      if ((await fetch(base + '/healthz')).ok) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`zar serve did not answer /healthz within 120 s: ${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    log: () => log,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      }),
  };
}

export async function launchChromium() {
  const { chromium } = uiRequire('playwright-core');
  // The sandbox needs user namespaces that a root CI container does not offer.
  return chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
}

export function removeTree(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// A browser suite without Chromium is skipped (exit 77), as ctest is told.
export function needChromium() {
  if (existsSync(chromiumPath)) return;
  console.log(`skipped: the browser suite needs Chromium at ${chromiumPath} (Debian package chromium)`);
  process.exit(77);
}

// Where screenshots go: ZAR_UI_OUT, or a temporary folder.
export function screenshotDir() {
  const out = process.env.ZAR_UI_OUT || tempProject('zar-ui-out-');
  mkdirSync(out, { recursive: true });
  return out;
}

// The page as a person sees it at 1280 px and, once ready() says it has settled, at
// 390 px, where nothing may scroll sideways; the page is left at 1280 px.
export async function screenshots(p, out, name, ready) {
  await p.screenshot({ path: join(out, `${name}-1280.png`), fullPage: true });
  await p.setViewportSize({ width: 390, height: 844 });
  await ready();
  await p.screenshot({ path: join(out, `${name}-390.png`), fullPage: true });
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  if (width > 390) throw new Error(`${name}: the page scrolls sideways at 390 px (${width} px wide)`);
  await p.setViewportSize({ width: 1280, height: 800 });
}

// Signs in through the API; gives the session cookie as "name=value".
export async function signIn(base, name, password) {
  const res = await fetch(base + '/api/v1/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: base },
    body: JSON.stringify({ name, password }),
  });
  if (res.status !== 204) throw new Error(`sign-in as ${name} answered ${res.status}: ${await res.text()}`);
  return res.headers.get('set-cookie').split(';')[0];
}

// Collects the page's console errors and uncaught exceptions into problems, which the
// last step of each suite checks is empty.
export function watchProblems(page, problems) {
  page.on('console', (m) => m.type() === 'error' && problems.push(`${m.text()} ${m.location().url ?? ''}`));
  page.on('pageerror', (e) => problems.push(String(e)));
}

// Waits until ok() (which may be async) holds, failing after ms: long by default, since a
// loaded CI machine can take many seconds for what takes milliseconds alone.
export async function until(ok, ms = 30000) {
  for (const end = Date.now() + ms; !(await ok()); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) throw new Error('timed out waiting');
  }
}
