// Config: the project settings the server lets the browser change (the display name and
// the shortcut chords), saved under the version read so a change made elsewhere
// meanwhile is refused and said, and the facts of the project that only its
// configuration file or the build decide, shown as they are.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { formatTime } from './paths';
import { changes, formOf, type SettingsForm } from './settings';
import { useUnsaved } from './unsaved';
import { askConfirm, notify } from './widgets';

const shortcuts: { id: string; label: string; hint: string }[] = [
  { id: 'layoutCycle', label: 'Cycle the layout', hint: 'Shows every pane or only the detail view.' },
  { id: 'screenshot', label: 'Screenshot', hint: 'Saves a picture of the tab under Screenshots/.' },
];

export function Config({ canWrite, saved }: { canWrite: boolean; saved: (p: api.ProjectInfo) => void }) {
  const [info, setInfo] = useState<api.ProjectInfo | null>(null);
  const [version, setVersion] = useState('');
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [conflict, setConflict] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const patch = info && form ? changes(formOf(info), form) : {};
  const dirty = Object.keys(patch).length > 0;
  useUnsaved(dirty);

  const take = (r: api.Reply<api.ProjectInfo>) => {
    if (!r.ok) return setError(r.message);
    setInfo(r.value);
    setForm(formOf(r.value));
    setVersion(r.headers.get('X-Zar-Version') ?? '');
    setConflict(false);
    setError('');
  };
  const load = async () => take(await api.projectSettings());
  useEffect(() => {
    load();
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    if (!dirty) return;
    setBusy(true);
    const r = await api.setProject(patch, version);
    setBusy(false);
    if (r.ok) {
      take(r);
      saved(r.value);
      notify('Settings saved.');
    } else if (r.status === 409) setConflict(true);
    else setError(r.message);
  };
  const reload = async () => {
    if (dirty && !conflict && !(await askConfirm('Discard your changes and reload?', 'Reload', true))) return;
    load();
  };

  if (!info || !form) return <section class="config">{error ? <p class="error" role="alert">{error}</p> : null}</section>;
  const features = Object.entries(info.features ?? {});
  return (
    <section class="config">
      <h1 class="title">Config</h1>
      {conflict && (
        <div class="banner" role="alert">
          <span>Not saved: the settings were changed elsewhere since you opened them. Reload to see them (your changes here will be lost).</span>
          <button type="button" onClick={reload}>
            Reload
          </button>
        </div>
      )}
      <form class="settings-form" onSubmit={save} aria-label="Project settings">
        <label>
          Project name
          <input name="name" value={form.name} disabled={!canWrite} onInput={(e) => setForm({ ...form, name: e.currentTarget.value })} />
          <span class="meta">Shown in the header and the window title; empty restores the folder's name.</span>
        </label>
        <fieldset>
          <legend>Shortcuts</legend>
          {shortcuts.map((s) => (
            <label key={s.id}>
              {s.label}
              <input
                name={s.id}
                value={form.keys[s.id] ?? ''}
                disabled={!canWrite}
                onInput={(e) => setForm({ ...form, keys: { ...form.keys, [s.id]: e.currentTarget.value } })}
              />
              <span class="meta">{s.hint} A chord such as mod+shift+s; empty restores the default.</span>
            </label>
          ))}
        </fieldset>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {canWrite ? (
          <div class="toolbar">
            <button type="submit" class="primary" disabled={!dirty || busy}>
              Save
            </button>
            <button type="button" disabled={!dirty || busy} onClick={() => setForm(formOf(info))}>
              Undo changes
            </button>
          </div>
        ) : (
          <p class="meta">Your account may not change the settings.</p>
        )}
      </form>
      <h2 class="subtitle">Project</h2>
      <dl class="facts" aria-label="Project facts">
        <dt>Folder</dt>
        <dd>{info.root}</dd>
        <dt>Configuration file</dt>
        <dd>{info.config}</dd>
        <dt>Index</dt>
        <dd>{info.store}</dd>
        <dt>Last scan</dt>
        <dd>{formatTime(info.scannedAt ?? undefined) || 'never'}</dd>
        <dt>Features</dt>
        <dd>{features.map(([name, on]) => `${name} ${on ? 'on' : 'off'}`).join(', ')}</dd>
        <dt>Program</dt>
        <dd>
          {info.version} ({info.commit}, built {formatTime(info.built) || info.built}) on {info.os}/{info.arch}
        </dd>
      </dl>
      <p class="meta">The project's other settings are kept in its configuration file.</p>
    </section>
  );
}
