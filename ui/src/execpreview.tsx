// The preview of a packaged program: the provider's manifest, a launch prepared for
// one of its profiles and run by the engine's player in a frame sandboxed without
// same-origin rights (the page fetches the bundle and hands it over by message, so
// the player never holds a claim), checkpoints stored beside the file and restored,
// and a poster captured from the running program that becomes the file's thumbnail.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import * as ex from './execapi';
import { baseName, joinPath, parentOf, routeHash, type FileRecord } from './paths';

// Players this interface ships, by engine id: the script the sandboxed frame loads.
const players: Record<string, string> = { 'test-launch': '/assets/player-test-launch.js' };

const checkpointSuffix = '.checkpoint';

export function PreviewAction({ path }: { path: string }) {
  const [provider, setProvider] = useState<{ id: string; title: string } | null>(null);
  useEffect(() => {
    setProvider(null);
    ex.eligible(path).then((r) => r.ok && r.value.eligible && setProvider(r.value.provider ?? { id: '', title: '' }));
  }, [path]);
  if (!provider) return null;
  return (
    <a class="button" href={routeHash({ view: 'preview', path })} title={provider.title ? `Run it with ${provider.title}` : undefined}>
      Preview
    </a>
  );
}

function playerPage(script: string): string {
  const style =
    'body{margin:0;font:14px sans-serif;color:#eee;background:#101828}canvas{display:block;max-width:100%}' +
    'p{margin:8px}button{margin:0 8px 8px;font:inherit;padding:4px 12px}';
  return (
    `<!doctype html><html><head><meta charset="utf-8"><style>${style}</style></head><body>` +
    '<canvas id="screen" width="256" height="256"></canvas><p id="status" role="status"></p>' +
    '<button id="step" type="button" disabled>Step</button>' +
    `<script src="${location.origin}${script}"></script></body></html>`
  );
}

interface Running {
  session: ex.Session;
  launch: ex.Launch;
  engine: string;
  frame: string;
}

export function ExecutablePreview({ path, canWrite }: { path: string; canWrite: boolean }) {
  const [manifest, setManifest] = useState<ex.Manifest | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'none' | 'failed'>('loading');
  const [problem, setProblem] = useState('');
  const [profileId, setProfileId] = useState('');
  const [run, setRun] = useState<Running | null>(null);
  const [message, setMessage] = useState({ text: '', error: false });
  const say = (text: string, error = true) => setMessage({ text, error });
  const [program, setProgram] = useState('');
  const [checkpoints, setCheckpoints] = useState<FileRecord[]>([]);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);
  const pending = useRef<ArrayBuffer | null>(null);
  const replies = useRef(new Map<string, (m: any) => void>());
  const base = baseName(path);

  const listCheckpoints = async () => {
    const r = await api.browse(parentOf(path), 0, 'name', 'asc');
    if (!r.ok) return;
    const found = (r.value.files ?? []).filter((f) => f.name.startsWith(base + '.') && f.name.endsWith(checkpointSuffix));
    setCheckpoints(found);
    setName(`${base}.${found.length + 1}${checkpointSuffix}`);
  };

  useEffect(() => {
    ex.preview(path).then((r) => {
      if (!r.ok) {
        setProblem(ex.failureText(r.failure));
        return setState('failed');
      }
      if (!r.value.eligible || !r.value.manifest) return setState('none');
      const m = r.value.manifest;
      setManifest(m);
      setProfileId((m.launchProfiles ?? []).find((p) => p.available)?.id ?? '');
      setState('ready');
    });
    listCheckpoints();
  }, [path]);

  // The frame's messages: its origin is opaque, so it is known by its window.
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const m = e.data ?? {};
      if (m.kind === 'ready' && pending.current) {
        const b = pending.current;
        pending.current = null;
        frame.current.contentWindow!.postMessage({ kind: 'launch', bundle: b }, '*', [b]);
      } else if (m.kind === 'running') {
        setProgram(String(m.program));
        say('', false);
      } else if (m.kind === 'failed') {
        say('The player stopped: ' + String(m.message));
      }
      const waiting = replies.current.get(m.kind);
      if (waiting) {
        replies.current.delete(m.kind);
        waiting(m);
      }
    };
    addEventListener('message', onMessage);
    return () => removeEventListener('message', onMessage);
  }, []);

  // A launch replaced or left ends its session, so its claims do not outlive it.
  useEffect(
    () => () => {
      if (!run) return;
      URL.revokeObjectURL(run.frame);
      ex.endSession(run.session.id);
    },
    [run],
  );

  const ask = (kind: string, reply: string, extra: Record<string, unknown> = {}, transfer: Transferable[] = []) =>
    new Promise<any>((resolve) => {
      replies.current.set(reply, resolve);
      replies.current.set('failed', resolve);
      frame.current?.contentWindow?.postMessage({ kind, ...extra }, '*', transfer);
    });

  const profile = manifest?.launchProfiles?.find((p) => p.id === profileId);

  const launch = async () => {
    if (!manifest || !profile) return;
    setBusy(true);
    say('', false);
    setProgram('');
    setRun(null);
    // A profile that runs one entry names it; one whose input is the source runs the file.
    const entry =
      profile.input === 'entry'
        ? (manifest.entries ?? []).find((e) => (e.actions ?? []).some((a) => a.id === 'run' && (a.profiles ?? []).includes(profile.id)))
        : undefined;
    const l: ex.Launch = {
      path,
      profileId: profile.id,
      entryId: entry?.id ?? '',
      sourceRevision: manifest.source.sha256,
      artifactsRevision: profile.artifactsRevision ?? '',
    };
    const made = await ex.createSession(l);
    if (!made.ok) {
      setBusy(false);
      return say('The launch was refused: ' + ex.failureText(made.failure));
    }
    const script = players[profile.engine];
    if (!script) {
      await ex.endSession(made.value.id);
      setBusy(false);
      return say(`This interface has no player for the engine ${profile.engine}.`);
    }
    const got = await ex.bundle(made.value);
    setBusy(false);
    if (!got.ok) {
      await ex.endSession(made.value.id);
      return say('The launch bundle could not be fetched: ' + ex.failureText(got.failure));
    }
    pending.current = got.value;
    const url = URL.createObjectURL(new Blob([playerPage(script)], { type: 'text/html' }));
    setRun({ session: made.value, launch: l, engine: profile.engine, frame: url });
  };

  const storeCheckpoint = async () => {
    if (!run || !manifest) return;
    setBusy(true);
    const m = await ask('checkpoint', 'checkpoint');
    if (m.kind !== 'checkpoint') {
      setBusy(false);
      return say('The player gave no checkpoint: ' + String(m.message));
    }
    const header = {
      schema: 'zar.executable-checkpoint.v1',
      provider: { id: manifest.provider.id, version: manifest.provider.version },
      engine: { id: run.engine, build: 'browser-player-1' },
      wrapper: { build: 'zar-interface-1' },
      source: { sha256: run.launch.sourceRevision, path },
      recipe: { profile: run.launch.profileId, entryId: run.launch.entryId },
    };
    const bytes = ex.checkpointEnvelope(header, new Uint8Array(m.state));
    const dest = joinPath(parentOf(path), name.trim());
    const r = await ex.storeCheckpoint(run.launch, dest, ex.toBase64(bytes));
    setBusy(false);
    if (!r.ok) return say('The checkpoint was not stored: ' + ex.failureText(r.failure));
    say(`Checkpoint stored as ${baseName(r.value.path)}.`, false);
    listCheckpoints();
  };

  const restore = async (file: string) => {
    if (!run) return;
    setBusy(true);
    const r = await ex.readCheckpoint(run.launch, file);
    if (!r.ok) {
      setBusy(false);
      return say('The checkpoint cannot be restored: ' + ex.failureText(r.failure));
    }
    const state = ex.fromBase64(r.value.payload).buffer as ArrayBuffer;
    const m = await ask('restore', 'restored', { state }, [state]);
    setBusy(false);
    say(m.kind === 'restored' ? `Restored ${baseName(file)}.` : 'The player refused the checkpoint: ' + String(m.message), m.kind !== 'restored');
  };

  const capturePoster = async () => {
    if (!run) return;
    setBusy(true);
    const m = await ask('poster', 'poster');
    if (m.kind !== 'poster') {
      setBusy(false);
      return say('No poster was captured: ' + String(m.message));
    }
    const r = await ex.poster(run.session, new Blob([m.jpeg], { type: 'image/jpeg' }));
    setBusy(false);
    say(r.ok ? 'Poster stored as the file’s thumbnail.' : 'The poster was not stored: ' + ex.failureText(r.failure), !r.ok);
  };

  return (
    <section class="execpreview" aria-label="Executable preview">
      <div class="toolbar">
        <h1>Preview of {base}</h1>
        <a class="button" href={routeHash({ view: 'file', path })}>
          Back to the file
        </a>
      </div>
      {state === 'loading' && <p class="meta">Asking the provider…</p>}
      {state === 'none' && <p>No executable provider claims this file.</p>}
      {state === 'failed' && (
        <p class="error" role="alert">
          The provider cannot read this file: {problem}
        </p>
      )}
      {manifest && (
        <>
          <dl class="facts">
            <dt>Format</dt>
            <dd>{manifest.format.label || manifest.format.id}</dd>
            <dt>Provider</dt>
            <dd>
              {manifest.provider.title || manifest.provider.id} {manifest.provider.version}
            </dd>
            <dt>Entries</dt>
            <dd>{(manifest.entries ?? []).map((e) => e.name).join(', ') || 'none'}</dd>
          </dl>
          {(manifest.warnings ?? []).map((w) => (
            <p class="meta" key={w.code + w.message}>
              Warning: {w.message}
            </p>
          ))}
          <div class="toolbar">
            <label>
              Launch profile{' '}
              <select value={profileId} onChange={(e) => setProfileId(e.currentTarget.value)}>
                {(manifest.launchProfiles ?? []).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.id}
                    {p.available ? '' : ' (unavailable)'}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" class="primary" disabled={busy || !profile?.available} onClick={launch}>
              {run ? 'Start again' : 'Launch'}
            </button>
          </div>
          {profile && !profile.available && <p class="meta">This profile cannot run: {(profile.missing ?? []).join(', ') || 'the provider gives no reason'}.</p>}
        </>
      )}
      {message.text && (
        <p class={message.error ? 'error' : 'meta'} role="alert">
          {message.text}
        </p>
      )}
      {run && (
        <div class="exec-player">
          <iframe ref={frame} src={run.frame} sandbox="allow-scripts" title="Player" width={280} height={340} />
          <div class="exec-player-controls">
            <p class="meta">{program ? `Running ${program}` : 'Starting the player…'}</p>
            <button type="button" disabled={busy || !program} onClick={capturePoster}>
              Capture poster
            </button>
            {canWrite && (
              <div class="toolbar">
                <label>
                  Checkpoint name <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
                </label>
                <button type="button" disabled={busy || !program || !name.trim()} onClick={storeCheckpoint}>
                  Store checkpoint
                </button>
              </div>
            )}
          </div>
        </div>
      )}
      {manifest && (
        <section aria-label="Checkpoints">
          <h2>Checkpoints</h2>
          {checkpoints.length === 0 && <p class="meta">No checkpoints are stored beside this file.</p>}
          <ul class="checkpoints">
            {checkpoints.map((c) => (
              <li key={c.path}>
                {c.name}{' '}
                <button type="button" disabled={busy || !program} onClick={() => restore(c.path)} aria-label={`Restore ${c.name}`}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
