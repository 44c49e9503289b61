// Remote sync: the remotes with a form per provider, the bindings of project folders to
// remote paths with push and pull, and the listeners that serve a folder to peers. A
// run's progress comes from the live stream's sync records, with the progress route
// read as well while it runs, since a slow stream may drop records. Secrets are typed
// into the form once; the server keeps them in config.toml and never hands them back,
// so the page says only that one is set.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { connectEvents } from './events';
import { countText, formatSize } from './paths';
import { askConfirm, notify } from './widgets';
import { Rooms } from './rooms';

type Field = 'endpoint' | 'region' | 'bucket' | 'publicBase' | 'pathStyle' | 'accessKey' | 'secretKey' | 'username' | 'password' | 'authMode' | 'identityFile' | 'keyPassphrase';

interface FieldInfo {
  label: string;
  hint?: string;
  secret?: boolean;
}

interface ProviderInfo {
  label: string;
  fields: Field[];
  endpoint: FieldInfo;
  bucket?: FieldInfo;
}

const remoteFolder: FieldInfo = { label: 'Folder on the server', hint: 'Where the files go; empty is the top folder.' };

// The fields each provider reads, in the order a person fills them in.
const providers: Record<string, ProviderInfo> = {
  s3: {
    label: 'S3 bucket',
    fields: ['endpoint', 'region', 'bucket', 'pathStyle', 'accessKey', 'secretKey', 'publicBase'],
    endpoint: { label: 'Endpoint', hint: 'The storage host, such as s3.example.com or https://127.0.0.1:9000.' },
    bucket: { label: 'Bucket' },
  },
  sftp: {
    label: 'SFTP',
    fields: ['endpoint', 'authMode', 'username', 'password', 'identityFile', 'keyPassphrase', 'bucket'],
    endpoint: { label: 'Server', hint: "host or host:port (22 when left out). The server's host key must already be in known_hosts of the account that runs zar." },
    bucket: remoteFolder,
  },
  ftp: {
    label: 'FTP',
    fields: ['endpoint', 'username', 'password', 'bucket'],
    endpoint: { label: 'Server', hint: 'ftp://host:port, or ftps://host:port for a connection over TLS.' },
    bucket: remoteFolder,
  },
  webdav: {
    label: 'WebDAV',
    fields: ['endpoint', 'username', 'password', 'bucket'],
    endpoint: { label: 'Address', hint: 'The WebDAV address, such as https://dav.example.com/files/.' },
    bucket: remoteFolder,
  },
  'http-folder': {
    label: 'HTTP folder',
    fields: ['endpoint', 'bucket'],
    endpoint: { label: 'Address', hint: "The peer's folder address, such as https://example.com/sync/ or another zar's listener address." },
    bucket: remoteFolder,
  },
  folder: {
    label: 'Folder on this computer',
    fields: ['endpoint'],
    endpoint: { label: 'Folder', hint: 'An absolute path outside the project, such as /mnt/backup/notes.' },
  },
};

const fieldInfo: Record<Exclude<Field, 'endpoint' | 'bucket' | 'pathStyle' | 'authMode'>, FieldInfo> = {
  region: { label: 'Region', hint: 'Empty for stores that do not use one.' },
  publicBase: { label: 'Public address', hint: 'Optional: the address pushed files are readable at, for links.' },
  accessKey: { label: 'Access key', secret: true },
  secretKey: { label: 'Secret key', secret: true },
  username: { label: 'User name' },
  password: { label: 'Password', secret: true },
  identityFile: { label: 'Key file', hint: 'An absolute path on the computer that runs zar.' },
  keyPassphrase: { label: 'Key passphrase', hint: 'Only for a key file that has one.', secret: true },
};

const authModes: Record<string, string> = { password: 'Password', key: 'Key file', agent: 'SSH agent' };

// The fields an SFTP remote shows for the chosen way of signing in.
function shownFields(provider: string, mode: string): Field[] {
  const all = providers[provider]?.fields ?? [];
  if (provider !== 'sftp') return all;
  const m = mode || 'password';
  return all.filter((f) => (f === 'password' ? m === 'password' : f === 'identityFile' || f === 'keyPassphrase' ? m === 'key' : true));
}

function secretNote(r: api.SyncRemote): string {
  switch (r.provider) {
    case 'sftp':
      return r.authMode === 'agent' ? 'signs in with the SSH agent' : r.authMode === 'key' ? 'key file set' : 'password set';
    case 'ftp':
    case 'webdav':
      return 'password set';
    case 'http-folder':
      return 'shared key set, in config.toml';
    case 's3':
      return 'keys, when given, kept in config.toml';
    default:
      return 'none needed';
  }
}

type FormState = api.RemoteWrite & { name: string; provider: string };

function RemoteForm({ remote, done, cancel }: { remote?: api.SyncRemote; done: () => void; cancel: () => void }) {
  const [f, setF] = useState<FormState>(() =>
    remote
      ? { name: remote.name, provider: remote.provider, endpoint: remote.endpoint, region: remote.region, bucket: remote.bucket === '/' ? '' : remote.bucket, publicBase: remote.publicBase, pathStyle: remote.pathStyle, authMode: remote.authMode ?? '' }
      : { name: '', provider: 'folder', authMode: 'password' },
  );
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const info = providers[f.provider];
  const set = (k: keyof FormState, v: string | boolean) => setF({ ...f, [k]: v });
  const fields = shownFields(f.provider, f.authMode ?? '');

  const submit = async (e: Event) => {
    e.preventDefault();
    // Only what this provider reads is sent; a secret left empty on a change keeps the stored one.
    const body: api.RemoteWrite = { name: f.name, provider: f.provider };
    for (const k of fields) {
      const v = f[k];
      if (v !== undefined && v !== '') (body as Record<string, unknown>)[k] = v;
    }
    if (remote && f.provider === 'sftp' && f.authMode === remote.authMode) delete body.authMode;
    setBusy(true);
    const r = remote ? await api.changeSyncRemote(remote.id, body) : await api.addSyncRemote(body);
    setBusy(false);
    if (!r.ok) return setError(r.message);
    notify(remote ? `Remote ${r.value.name} saved.` : `Remote ${r.value.name} added.`);
    done();
  };

  const input = (k: Exclude<Field, 'pathStyle' | 'authMode'>) => {
    const fi = k === 'endpoint' ? info.endpoint : k === 'bucket' ? info.bucket! : fieldInfo[k];
    const keep = remote && fi.secret;
    // The hint stays outside the label, so the field's name is its label alone.
    return (
      <div key={k} class="field">
        <label>
          {fi.label}
          <input
          name={k}
          aria-describedby={fi.hint ? `remote-${k}-hint` : undefined}
          type={(fi.secret ? 'password' : 'text') as 'text'}
          autoComplete={fi.secret ? 'new-password' : 'off'}
          value={(f[k] as string | undefined) ?? ''}
          placeholder={keep ? 'set: type a new one to replace it' : ''}
          onInput={(e) => set(k, e.currentTarget.value)}
          />
        </label>
        {fi.hint && (
          <span class="meta" id={`remote-${k}-hint`}>
            {fi.hint}
          </span>
        )}
      </div>
    );
  };

  return (
    <form class="settings-form sync-form" onSubmit={submit} aria-label={remote ? `Change remote ${remote.name}` : 'New remote'}>
      <label>
        Name
        <input name="name" value={f.name} onInput={(e) => set('name', e.currentTarget.value)} autoFocus />
      </label>
      <label>
        Kind
        <select name="provider" value={f.provider} disabled={!!remote} onChange={(e) => setF({ ...f, provider: e.currentTarget.value, authMode: f.authMode || 'password' })}>
          {Object.entries(providers).map(([id, p]) => (
            <option key={id} value={id}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      {fields.map((k) => {
        if (k === 'pathStyle')
          return (
            <label key={k} class="check">
              <span>
                <input type="checkbox" name="pathStyle" checked={!!f.pathStyle} onChange={(e) => set('pathStyle', e.currentTarget.checked)} /> Bucket in the path (for stores without bucket host names)
              </span>
            </label>
          );
        if (k === 'authMode')
          return (
            <label key={k}>
              Sign in with
              <select name="authMode" value={f.authMode || 'password'} onChange={(e) => set('authMode', e.currentTarget.value)}>
                {Object.entries(authModes).map(([id, label]) => (
                  <option key={id} value={id}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
          );
        return input(k);
      })}
      {f.provider === 'http-folder' && <p class="meta">A shared key is made for this remote and kept in config.toml; the endpoint script for the other side can be downloaded once the remote is added.</p>}
      {(f.provider === 'folder' || (f.provider === 'sftp' && f.authMode !== 'password')) && (
        <p class="meta">This kind reaches past the project (the computer's folders or its SSH keys), so only an administrator may add it.</p>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="toolbar">
        <button type="submit" class="primary" disabled={busy || !f.name.trim()}>
          {remote ? 'Save remote' : 'Add remote'}
        </button>
        <button type="button" onClick={cancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

// What a finished run did, in words; counts from the answer, or from the progress
// record when the run stopped on an error.
interface RunOutcome {
  kind: 'push' | 'pull';
  bindingId: string;
  result?: api.SyncRunResult;
  progress?: api.SyncProgress;
  error?: string;
  cancelled?: boolean;
}

function Outcome({ o, binding }: { o: RunOutcome; binding?: api.SyncBinding }) {
  const verb = o.kind === 'push' ? 'Push' : 'Pull';
  const moved = o.kind === 'push' ? 'uploaded' : 'downloaded';
  const objects = o.result?.objects ?? [];
  const bytes = objects.reduce((n, x) => n + (x.size || 0), 0);
  const changed = o.result ? (o.result.uploaded ?? o.result.downloaded ?? 0) : o.progress?.changed ?? 0;
  const skipped = o.result ? o.result.skipped : o.progress?.skipped ?? 0;
  const conflict = /sync conflict/i.test(o.error ?? '');
  return (
    <div class="sync-outcome" role="status" aria-label="Last run">
      <p>
        <strong>
          {verb} of {binding?.path ?? 'the binding'} {o.cancelled ? 'cancelled' : o.error ? 'stopped' : 'finished'}:
        </strong>{' '}
        {countText(changed, `file ${moved}`, `files ${moved}`)}, {countText(skipped, 'file unchanged', 'files unchanged')}
        {o.result && objects.length > 0 && ` (${formatSize(bytes)} in ${countText(objects.length, 'file', 'files')} handled)`}.
      </p>
      {o.error && !o.cancelled && (
        <p class="error" role="alert">
          {conflict ? 'Conflict: ' : 'Failed: '}
          {o.error}
          {o.progress?.current && <span> (at {o.progress.current})</span>}
          {conflict && ' The file changed on both sides since the last run; pull first to see the other version, or move your copy aside.'}
        </p>
      )}
      {objects.length > 0 && (
        <details>
          <summary>Files handled</summary>
          <ul class="sync-files">
            {objects.map((x) => (
              <li key={x.id}>
                {x.path} <span class="meta">→ {x.remoteKey} · {formatSize(x.size)}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

function Running({ p, cancel }: { p: api.SyncProgress; cancel?: () => void }) {
  const known = p.total > 0;
  return (
    <div class="scan-progress sync-progress" aria-label="Sync progress">
      <p>
        <strong>{p.kind === 'pull' ? 'Pulling' : 'Pushing'}</strong> {p.path} {p.remoteName && `with ${p.remoteName}`} · {known ? `${p.done} of ${countText(p.total, 'file', 'files')}` : countText(p.done, 'file', 'files')}
        {' · '}
        {p.changed} {p.kind === 'pull' ? 'downloaded' : 'uploaded'}, {p.skipped} unchanged
      </p>
      {known ? <progress max={p.total} value={Math.min(p.done, p.total)} aria-label="Files synced" /> : <progress aria-label="Files synced" />}
      {p.current && <p class="meta current">{p.current}</p>}
      {cancel && (
        <button type="button" onClick={cancel}>
          Cancel
        </button>
      )}
    </div>
  );
}

function Remotes({ remotes, canWrite, reload }: { remotes: api.SyncRemote[]; canWrite: boolean; reload: () => void }) {
  const [form, setForm] = useState<'new' | api.SyncRemote | null>(null);
  const [answers, setAnswers] = useState<Record<string, { ok: boolean; text: string }>>({});
  const [scripts, setScripts] = useState<api.EndpointScriptInfo[]>([]);
  useEffect(() => {
    api.endpointScripts().then((r) => r.ok && setScripts(r.value ?? []));
  }, []);

  const test = async (r: api.SyncRemote) => {
    setAnswers({ ...answers, [r.id]: { ok: true, text: 'Testing…' } });
    const res = await api.testSyncRemote(r.id);
    setAnswers((a) => ({ ...a, [r.id]: res.ok ? { ok: true, text: `Connected: ${r.name} answers and can be used.` } : { ok: false, text: `Cannot connect: ${res.message}` } }));
  };
  const remove = async (r: api.SyncRemote) => {
    if (!(await askConfirm(`Remove remote ${r.name} and its bindings? Its files on the other side stay.`, 'Remove', true))) return;
    const res = await api.removeSyncRemote(r.id);
    if (!res.ok) return notify(res.message, true);
    notify(`Remote ${r.name} removed.`);
    reload();
  };
  const rotate = async (r: api.SyncRemote) => {
    if (!(await askConfirm(`Make a new shared key for ${r.name}? The other side needs the new endpoint script before it works again.`, 'New key'))) return;
    const res = await api.rotateSyncRemoteKey(r.id);
    notify(res.ok ? `A new key for ${r.name} is in config.toml; download the endpoint script again.` : res.message, !res.ok);
  };

  return (
    <section aria-label="Remotes">
      <h2 class="subtitle">Remotes</h2>
      {remotes.length === 0 && !form && (
        <p class="empty">No remotes yet. {canWrite ? 'Add one: a storage place such as an S3 bucket, an SFTP server or a folder, then bind a project folder to it.' : 'Someone who may write adds them.'}</p>
      )}
      {remotes.length > 0 && (
        <div class="table-wrap">
          <table class="settings sync-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Kind</th>
                <th>Endpoint</th>
                <th>Sign-in</th>
                <th>State</th>
                {canWrite && <th />}
              </tr>
            </thead>
            <tbody>
              {remotes.map((r) => (
                <tr key={r.id} aria-label={`Remote ${r.name}`}>
                  <td>{r.name}</td>
                  <td>{providers[r.provider]?.label ?? r.provider}</td>
                  <td class="wrap">
                    {r.endpoint}
                    {r.bucket && r.bucket !== '/' && <span class="meta"> · {r.bucket}</span>}
                  </td>
                  <td>{secretNote(r)}</td>
                  <td class="wrap">
                    {answers[r.id] ? <span class={answers[r.id].ok ? '' : 'error'}>{answers[r.id].text}</span> : <span class="meta">not tested</span>}
                  </td>
                  {canWrite && (
                    <td class="sync-actions">
                      <button type="button" onClick={() => test(r)} aria-label={`Test ${r.name}`}>
                        Test
                      </button>
                      <button type="button" onClick={() => setForm(r)} aria-label={`Change ${r.name}`}>
                        Change
                      </button>
                      {r.provider === 'http-folder' && (
                        <>
                          <button type="button" onClick={() => rotate(r)} aria-label={`New key for ${r.name}`}>
                            New key
                          </button>
                          {scripts.map((s) => (
                            <a key={s.id} class="button" href={api.endpointScriptHref(r.id, s.id)} download={s.filename} title={`The script for the other side's web server: ${s.name}`}>
                              Download {s.filename}
                            </a>
                          ))}
                        </>
                      )}
                      <button type="button" class="danger" onClick={() => remove(r)} aria-label={`Remove ${r.name}`}>
                        Remove
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {canWrite && !form && (
        <div class="toolbar">
          <button type="button" class="primary" onClick={() => setForm('new')}>
            New remote
          </button>
        </div>
      )}
      {form && (
        <RemoteForm
          key={form === 'new' ? 'new' : form.id}
          remote={form === 'new' ? undefined : form}
          cancel={() => setForm(null)}
          done={() => {
            // A changed remote has not been tested yet.
            if (form !== 'new') setAnswers(({ [form.id]: _, ...rest }) => rest);
            setForm(null);
            reload();
          }}
        />
      )}
    </section>
  );
}

function Bindings({ remotes, bindings, canWrite, reload, progress, setProgress }: { remotes: api.SyncRemote[]; bindings: api.SyncBinding[]; canWrite: boolean; reload: () => void; progress: api.SyncProgress | null; setProgress: (p: api.SyncProgress) => void }) {
  const [remoteId, setRemoteId] = useState('');
  const [path, setPath] = useState('');
  const [prefix, setPrefix] = useState('');
  const [error, setError] = useState('');
  const [outcome, setOutcome] = useState<RunOutcome | null>(null);
  const abort = useRef<AbortController | null>(null);
  const nameOf = (id: string) => remotes.find((r) => r.id === id)?.name ?? id;
  const chosen = remoteId || remotes[0]?.id || '';

  const add = async (e: Event) => {
    e.preventDefault();
    const r = await api.addSyncBinding(chosen, path.trim(), prefix.trim());
    if (!r.ok) return setError(r.message);
    setError('');
    setPath('');
    setPrefix('');
    notify(`${r.value.path} is bound to ${nameOf(r.value.remoteId)}.`);
    reload();
  };
  const remove = async (b: api.SyncBinding) => {
    if (!(await askConfirm(`Stop syncing ${b.path} with ${nameOf(b.remoteId)}? No file is deleted.`, 'Remove binding', true))) return;
    const r = await api.removeSyncBinding(b.id);
    if (!r.ok) return notify(r.message, true);
    reload();
  };
  const run = async (kind: 'push' | 'pull', b: api.SyncBinding) => {
    const ctl = new AbortController();
    abort.current = ctl;
    setOutcome(null);
    const r = await api.syncRun(kind, b.id, ctl.signal);
    abort.current = null;
    // The stream may have dropped the run's last record; the route has it.
    const p = await api.syncProgress();
    if (p.ok) setProgress(p.value);
    if (r.ok) return setOutcome({ kind, bindingId: b.id, result: r.value });
    setOutcome({ kind, bindingId: b.id, error: r.message, progress: p.ok ? p.value : undefined, cancelled: ctl.signal.aborted });
  };
  const running = progress?.running ? progress : null;

  return (
    <section aria-label="Bindings">
      <h2 class="subtitle">Bindings</h2>
      {bindings.length === 0 && (
        <p class="empty">{remotes.length === 0 ? 'Nothing is synced yet. Add a remote first, then bind a project folder to it here.' : 'No folder is bound yet. Bind a project folder to a remote below, then push or pull it.'}</p>
      )}
      {bindings.length > 0 && (
        <div class="table-wrap">
          <table class="settings sync-table">
            <thead>
              <tr>
                <th>Project folder</th>
                <th>Remote</th>
                <th>Remote path</th>
                {canWrite && <th />}
              </tr>
            </thead>
            <tbody>
              {bindings.map((b) => (
                <tr key={b.id} aria-label={`Binding ${b.path}`}>
                  <td class="wrap">
                    {b.path}
                    {b.kind === 'file' && <span class="meta"> (file)</span>}
                  </td>
                  <td>{nameOf(b.remoteId)}</td>
                  <td class="wrap">{b.prefix || <span class="meta">top</span>}</td>
                  {canWrite && (
                    <td class="sync-actions">
                      <button type="button" disabled={!!running} onClick={() => run('push', b)} aria-label={`Push ${b.path}`}>
                        Push
                      </button>
                      <button type="button" disabled={!!running} onClick={() => run('pull', b)} aria-label={`Pull ${b.path}`}>
                        Pull
                      </button>
                      <button type="button" class="danger" onClick={() => remove(b)} aria-label={`Remove binding ${b.path}`}>
                        Remove
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {running && <Running p={running} cancel={abort.current ? () => abort.current?.abort() : undefined} />}
      {outcome && <Outcome o={outcome} binding={bindings.find((b) => b.id === outcome.bindingId)} />}
      {canWrite && remotes.length > 0 && (
        <form class="settings-form sync-form" onSubmit={add} aria-label="New binding">
          <label>
            Remote
            <select name="remote" value={chosen} onChange={(e) => setRemoteId(e.currentTarget.value)}>
              {remotes.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            Project folder
            <input name="path" value={path} placeholder="@home/notes" onInput={(e) => setPath(e.currentTarget.value)} />
            <span class="meta">A folder or file of the project, such as notes or @photos/2024.</span>
          </label>
          <label>
            Remote path
            <input name="prefix" value={prefix} onInput={(e) => setPrefix(e.currentTarget.value)} />
            <span class="meta">Where on the remote its files go; empty is the remote's top.</span>
          </label>
          {error && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          <div class="toolbar">
            <button type="submit" class="primary" disabled={!path.trim()}>
              Bind
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

function Listeners({ canWrite }: { canWrite: boolean }) {
  const [list, setList] = useState<api.SyncListener[] | null>(null);
  const [name, setName] = useState('');
  const [path, setPath] = useState('');
  const [prefix, setPrefix] = useState('');
  const [enabled, setEnabled] = useState(true);
  const [error, setError] = useState('');
  const load = () => api.syncListeners().then((r) => (r.ok ? setList(r.value ?? []) : setError(r.message)));
  useEffect(() => {
    load();
  }, []);
  const url = (l: api.SyncListener) => `${location.origin}/sync/dumb/v1/${l.id}`;

  const add = async (e: Event) => {
    e.preventDefault();
    const r = await api.addSyncListener(name.trim(), path.trim(), prefix.trim(), enabled);
    if (!r.ok) return setError(r.message);
    setError('');
    setName('');
    setPath('');
    setPrefix('');
    notify(`Listener ${r.value.name} added; its key is in config.toml.`);
    load();
  };
  const toggle = async (l: api.SyncListener) => {
    const r = await api.changeSyncListener(l.id, { enabled: !l.enabled });
    if (!r.ok) return notify(r.message, true);
    load();
  };
  const rotate = async (l: api.SyncListener) => {
    if (!(await askConfirm(`Make a new key for ${l.name}? The old key stops working at once.`, 'New key'))) return;
    const r = await api.rotateSyncListener(l.id);
    notify(r.ok ? `A new key for ${l.name} is in config.toml; give it to the other side.` : r.message, !r.ok);
  };
  const remove = async (l: api.SyncListener) => {
    if (!(await askConfirm(`Remove listener ${l.name}? Peers using it can no longer reach the folder.`, 'Remove', true))) return;
    const r = await api.removeSyncListener(l.id);
    if (!r.ok) return notify(r.message, true);
    load();
  };

  return (
    <section aria-label="Listeners">
      <h2 class="subtitle">Listeners</h2>
      <p class="meta">A listener serves one project folder to another computer while this server runs. Give the other side its address and its key; the key is written only to this project's config.toml, under [sync.listeners.&lt;id&gt;], and never shown here.</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {list && list.length === 0 && <p class="empty">No folder is served to peers. {canWrite ? 'Add a listener below to let another computer push to or pull from a folder.' : ''}</p>}
      {list && list.length > 0 && (
        <div class="table-wrap">
          <table class="settings sync-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Folder</th>
                <th>Address for the other side</th>
                <th>State</th>
                {canWrite && <th />}
              </tr>
            </thead>
            <tbody>
              {list.map((l) => (
                <tr key={l.id} aria-label={`Listener ${l.name}`}>
                  <td>{l.name}</td>
                  <td class="wrap">
                    {l.path}
                    {l.prefix && <span class="meta"> · prefix {l.prefix}</span>}
                  </td>
                  <td class="wrap">
                    <code>{url(l)}</code>
                    <span class="meta"> · key: config.toml, [sync.listeners.{l.id}]</span>
                  </td>
                  <td>{l.enabled ? 'answering' : 'off'}</td>
                  {canWrite && (
                    <td class="sync-actions">
                      <button type="button" onClick={() => toggle(l)} aria-label={`${l.enabled ? 'Turn off' : 'Turn on'} ${l.name}`}>
                        {l.enabled ? 'Turn off' : 'Turn on'}
                      </button>
                      <button type="button" onClick={() => rotate(l)} aria-label={`New key for ${l.name}`}>
                        New key
                      </button>
                      <button type="button" class="danger" onClick={() => remove(l)} aria-label={`Remove listener ${l.name}`}>
                        Remove
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {canWrite && (
        <form class="settings-form sync-form" onSubmit={add} aria-label="New listener">
          <label>
            Listener name
            <input name="listenerName" value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </label>
          <label>
            Folder to serve
            <input name="listenerPath" value={path} placeholder="@home/shared" onInput={(e) => setPath(e.currentTarget.value)} />
            <span class="meta">A folder or file of the project; the project folder itself cannot be served.</span>
          </label>
          <label>
            Prefix
            <input name="listenerPrefix" value={prefix} onInput={(e) => setPrefix(e.currentTarget.value)} />
            <span class="meta">Optional: the path the other side sees the folder under.</span>
          </label>
          <label class="check">
            <span>
              <input type="checkbox" name="listenerEnabled" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} /> Answer peers at once
            </span>
          </label>
          <div class="toolbar">
            <button type="submit" class="primary" disabled={!name.trim()}>
              Add listener
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

export function Sync({ canWrite }: { canWrite: boolean }) {
  const [remotes, setRemotes] = useState<api.SyncRemote[] | null>(null);
  const [bindings, setBindings] = useState<api.SyncBinding[]>([]);
  const [progress, setProgress] = useState<api.SyncProgress | null>(null);
  const [error, setError] = useState('');

  const load = async () => {
    const [r, b] = await Promise.all([api.syncRemotes(), api.syncBindings()]);
    if (!r.ok) return setError(r.message);
    if (!b.ok) return setError(b.message);
    setError('');
    setRemotes(r.value ?? []);
    setBindings(b.value ?? []);
  };
  useEffect(() => {
    load();
    api.syncProgress().then((r) => r.ok && setProgress(r.value));
    return connectEvents(
      (name, data) => {
        if (name !== 'sync') return;
        const p = data as api.SyncProgress;
        // A notice that remotes or bindings changed carries the run's counts as well.
        if (p.bindings) load();
        setProgress(p);
      },
      () => {},
    );
  }, []);
  // While a run is recorded, the route is read as well: the stream may drop records.
  useEffect(() => {
    if (!progress?.running) return;
    const t = setInterval(() => api.syncProgress().then((r) => r.ok && setProgress(r.value)), 1000);
    return () => clearInterval(t);
  }, [progress?.running]);

  return (
    <section class="sync">
      <h1 class="title">Sync</h1>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {remotes && (
        <>
          <Remotes remotes={remotes} canWrite={canWrite} reload={load} />
          <Bindings remotes={remotes} bindings={bindings} canWrite={canWrite} reload={load} progress={progress} setProgress={setProgress} />
          <Listeners canWrite={canWrite} />
          <Rooms canWrite={canWrite} />
        </>
      )}
      {progress && !progress.running && progress.kind && (
        <p class="meta">
          Last run: {progress.kind} of {progress.path} with {progress.remoteName}
          {progress.error ? `, stopped: ${progress.error}` : ', finished'}.
        </p>
      )}
    </section>
  );
}

// The header's line for remote sync: a run while it goes, and the last run's error.
export function SyncSummary() {
  const [p, setP] = useState<api.SyncProgress | null>(null);
  useEffect(() => {
    api.shellStatus().then((r) => r.ok && setP(r.value.sync));
    return connectEvents((name, data) => name === 'sync' && setP(data as api.SyncProgress), () => {});
  }, []);
  // The stream may drop records, the last one of a run as well: while a run is shown,
  // the summary route is read too.
  useEffect(() => {
    if (!p?.running) return;
    const t = setInterval(() => api.shellStatus().then((r) => r.ok && setP(r.value.sync)), 1000);
    return () => clearInterval(t);
  }, [p?.running]);
  if (!p || (!p.running && !p.error)) return null;
  if (p.running)
    return (
      <span role="status" aria-label="Sync status">
        <a class="sync-summary" href="#/sync">
          {p.kind === 'pull' ? 'Pulling' : 'Pushing'} {p.path}: {p.total > 0 ? `${p.done} of ${p.total}` : p.done}
        </a>
      </span>
    );
  return (
    <span role="status" aria-label="Sync status">
      <a class="sync-summary error" href="#/sync" title={p.error}>
        Sync failed: {p.error}
      </a>
    </span>
  );
}
