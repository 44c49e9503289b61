// "Open on this computer": the desktop programs of the machine that runs the server,
// the built-in ones and those that enabled plugins declare, offered for the files they
// take. The server starts the program; the page only says which file and which program.
import { useEffect, useState } from 'preact/hooks';
import { getJSON, sendJSON } from './api';
import { baseName } from './paths';
import { problemOf } from './pluginapi';
import { notify } from './widgets';

interface HostEntry {
  id: string;
  name: string;
  kind: string;
  present: boolean;
  note?: string;
  exts?: string[];
  plugin_id?: string;
}

function takes(e: HostEntry, name: string): boolean {
  if (e.kind !== 'opener' || !e.present) return false;
  if (!e.exts?.length) return true;
  const dot = name.lastIndexOf('.');
  return dot > 0 && e.exts.includes(name.slice(dot).toLowerCase());
}

export function HostOpeners({ path }: { path: string }) {
  const [openers, setOpeners] = useState<HostEntry[]>([]);
  const [chosen, setChosen] = useState('');
  useEffect(() => {
    getJSON<HostEntry[] | null>('/api/v1/host').then((r) => setOpeners(r.ok ? (r.value ?? []).filter((e) => takes(e, baseName(path))) : []));
  }, [path]);
  if (openers.length === 0) return null;
  const open = async () => {
    const app = openers.find((o) => o.id === chosen);
    if (!app) return;
    const r = await sendJSON('POST', '/api/v1/host/open', { path, app: app.id });
    if (r.ok) notify(`${baseName(path)} is opening in ${app.name} on the server's computer.`);
    else {
      const p = problemOf(r);
      notify(p.detail ? `${p.title}: ${p.detail}` : p.title, true);
    }
  };
  return (
    <span class="file-action">
      <select aria-label="Open on this computer with" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
        <option value="">Open on this computer…</option>
        {openers.map((o) => (
          <option key={o.id} value={o.id} title={o.note}>
            {o.name}
          </option>
        ))}
      </select>
      <button type="button" disabled={!chosen} onClick={open}>
        Open
      </button>
    </span>
  );
}
