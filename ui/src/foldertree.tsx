// The destination picker of Move and Copy: the project's folders as a tree, each
// folder's subfolders fetched when it is opened, beside a field that takes a typed path.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { crumbs, volumePath } from './paths';
import { useDialog } from './widgets';

type Branch = { dirs: api.DirNode[] | null; error?: string };

// moving: what goes there; a folder among them, and what is inside it, is no destination.
export function FolderPicker({
  title,
  confirm,
  start,
  moving = [],
  resolve,
}: {
  title: string;
  confirm: string;
  start: string;
  moving?: string[];
  resolve: (dest: string | null) => void;
}) {
  const [dest, setDest] = useState(volumePath(start));
  const [roots, setRoots] = useState<string[]>(['@home']);
  const [open, setOpen] = useState<Set<string>>(new Set(crumbs(start).map((c) => c.path)));
  const [branches, setBranches] = useState<Map<string, Branch>>(new Map());
  const input = useRef<HTMLInputElement>(null);
  const asked = useRef(new Set<string>());

  useEffect(() => {
    input.current?.focus();
    api.volumes().then((r) => r.ok && r.value.length && setRoots(r.value.map((v) => '@' + v.id)));
  }, []);

  // Fetches the subfolders of every open folder not fetched yet.
  useEffect(() => {
    for (const path of open) {
      if (asked.current.has(path)) continue;
      asked.current.add(path);
      setBranches((b) => new Map(b).set(path, { dirs: null }));
      api.folders(path).then((r) => setBranches((b) => new Map(b).set(path, r.ok ? { dirs: r.value.dirs ?? [] } : { dirs: [], error: r.message })));
    }
  }, [open]);

  const flip = (path: string) => {
    const next = new Set(open);
    if (!next.delete(path)) next.add(path);
    setOpen(next);
  };
  const finish = (v: string | null) => resolve(v === null ? null : v.trim());
  const within = (path: string) => moving.some((m) => path === volumePath(m) || path.startsWith(volumePath(m) + '/'));
  const itself = within(volumePath(dest.trim()));
  const box = useRef<HTMLFormElement>(null);
  useDialog(() => finish(null), box);

  const node = (path: string, name: string, depth: number) => {
    const isOpen = open.has(path);
    const branch = branches.get(path);
    return (
      <li key={path} role="treeitem" aria-expanded={isOpen} aria-selected={volumePath(dest) === path} aria-level={depth + 1}>
        <div class={'tree-row' + (volumePath(dest) === path ? ' chosen' : '')}>
          <button type="button" class="twist" aria-label={(isOpen ? 'Close ' : 'Open ') + name} onClick={() => flip(path)}>
            {isOpen ? '▾' : '▸'}
          </button>
          <button type="button" class="link" disabled={within(path)} onClick={() => setDest(path)} onDblClick={() => finish(path)}>
            {name}
          </button>
          {within(path) && <span class="meta"> (being {confirm === 'Copy' ? 'copied' : 'moved'})</span>}
        </div>
        {isOpen && (
          <ul role="group">
            {branch?.dirs === null && <li class="muted">Loading…</li>}
            {branch?.error && <li class="error">{branch.error}</li>}
            {branch?.dirs?.map((d) => node(d.path, d.name, depth + 1))}
          </ul>
        )}
      </li>
    );
  };

  return (
    <div class="backdrop" role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.target === e.currentTarget && finish(null)}>
      <form
        ref={box}
        class="dialog"
        aria-label={title}
        onSubmit={(e) => {
          e.preventDefault();
          finish(dest);
        }}
      >
        <h2>{title}</h2>
        <ul class="foldertree" role="tree" aria-label="Folders">
          {roots.map((r) => node(r, r.slice(1), 0))}
        </ul>
        <label>
          Destination folder
          <input ref={input} value={dest} onInput={(e) => setDest(e.currentTarget.value)} />
        </label>
        {itself && <p class="error">A folder cannot go into itself; choose another destination.</p>}
        <div class="actions">
          <button type="button" onClick={() => finish(null)}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={!dest.trim() || itself}>
            {confirm}
          </button>
        </div>
      </form>
    </div>
  );
}
