// The project trash: what was removed and the versions that saves kept, with restore,
// purge and emptying.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { formatSize, formatTime } from './paths';
import { askConfirm, notify, notifyReply } from './widgets';

const reasons: Record<string, string> = { removed: 'removed', superseded: 'earlier version' };

export function Trash({ live, canWrite }: { live: number; canWrite: boolean }) {
  const [items, setItems] = useState<api.TrashItem[] | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.trashList();
    if (r.ok) {
      setItems(r.value ?? []);
      setError('');
    } else setError(r.message);
  };
  useEffect(() => {
    load();
  }, [live]);

  const ids = [...checked];
  const toggle = (id: string) => {
    const next = new Set(checked);
    if (!next.delete(id)) next.add(id);
    setChecked(next);
  };
  const restore = async () => {
    const r = await api.restore(ids);
    const versions = (items ?? []).some((it) => checked.has(it.id) && it.reason === 'superseded');
    if (!r.ok && versions && r.message.startsWith('destination already exists')) {
      notify(`${r.message}. An earlier version goes back once the current file is in the trash: choose “Use this version…” on its row.`, true);
    } else if (notifyReply(r) && r.ok) notify(`Restored ${r.value.map((i) => i.original).join(', ')}.`);
    setChecked(new Set());
    load();
  };
  // A kept version goes back where the file is now: the current file goes to the trash
  // first, as an item of its own, so nothing is lost. Asked once, done as one step.
  const restoreVersion = async (it: api.TrashItem) => {
    const ask = `The current ${it.original} must go to the trash first. Move the current file to the trash, then restore this version?`;
    if (!(await askConfirm(ask, 'Move to trash and restore'))) return;
    const moved = await api.trash([it.original]);
    // Gone already: the version goes back on its own.
    if (!moved.ok && !moved.message.startsWith('file not found')) return void notifyReply(moved);
    const r = await api.restore([it.id]);
    if (notifyReply(r) && r.ok) notify(moved.ok ? `Restored ${it.original}; the current file is in the trash.` : `Restored ${it.original}.`);
    setChecked(new Set());
    load();
  };
  const purge = async (all: boolean) => {
    const what = all ? 'everything in the trash' : ids.length === 1 ? 'the selected item' : `${ids.length} items`;
    if (!(await askConfirm(`Delete ${what} for good? This cannot be undone.`, 'Delete for good', true))) return;
    notifyReply(await api.purge(all ? [] : ids, all), 'Deleted for good.');
    setChecked(new Set());
    load();
  };

  return (
    <section class="trash">
      <h1 class="title">Trash</h1>
      {canWrite && (
        <div class="toolbar">
          <button type="button" disabled={!ids.length} onClick={restore}>
            Restore
          </button>
          <button type="button" disabled={!ids.length} onClick={() => purge(false)}>
            Delete for good
          </button>
          <span class="grow" />
          <button type="button" class="danger" disabled={!items?.length} onClick={() => purge(true)}>
            Empty trash
          </button>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      {items && items.length === 0 && <p class="empty">The trash is empty.</p>}
      <div class="rows" role="grid" aria-label="Trash">
        {(items ?? []).map((it) => (
          <div key={it.id} role="row" class={'row' + (checked.has(it.id) ? ' checked' : '')} onClick={(e) => e.target === e.currentTarget && toggle(it.id)}>
            <input type="checkbox" checked={checked.has(it.id)} onChange={() => toggle(it.id)} aria-label={`Select ${it.original}`} />
            <span class={'icon ' + (it.kind === 'dir' ? 'icon-dir' : 'icon-file')} aria-hidden="true" />
            <span class="name">
              {it.original}
              <span class="meta"> · {reasons[it.reason] ?? it.reason}</span>
            </span>
            <span class="size">{it.kind === 'dir' ? 'folder' : formatSize(it.size)}</span>
            <span class="modified">{formatTime(it.trashedAt)}</span>
            {canWrite && it.reason === 'superseded' && (
              <button type="button" class="link" aria-label={`Use this version of ${it.original}`} onClick={() => restoreVersion(it)}>
                Use this version…
              </button>
            )}
          </div>
        ))}
      </div>
    </section>
  );
}
