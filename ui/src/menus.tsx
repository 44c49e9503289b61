// The project's menus in the side bar: the bar and the menu as the server resolves
// them, each entry leading to its screen here. An entry this interface has no screen
// for is left out, and so is a group left with nothing, so the side bar holds only
// what works; a bookmark that leads nowhere here stays, disabled, since the user made
// it. A user who may write rearranges the whole arrangement in place; every change is
// sent whole, and only when the menus are still the ones on screen.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { onBookmarked } from './bookmarks';
import { addEntry, menuTarget, moveBookmark, moveNode, removeNode, renameGroup, changeBookmark, type MenuList, type NodeAt } from './menulayout';
import { askText, notify } from './widgets';

function Entry({ node, openAbout }: { node: api.ResolvedMenu; openAbout: () => void }) {
  const target = menuTarget(node.href);
  if (target === 'about')
    return (
      <button type="button" class="link menu-entry" onClick={openAbout}>
        {node.label}
      </button>
    );
  // The screen shown now is marked, so the strip a phone scrolls says where the user is.
  const here = location.hash;
  const current = !!target && (here === target || here.startsWith(target + '/') || here.startsWith(target + '?'));
  if (target)
    return (
      <a href={target} aria-current={current ? 'page' : undefined}>
        {node.label}
      </a>
    );
  return (
    <span class="menu-entry off" aria-disabled="true" title="This screen is not part of the browser interface">
      {node.label}
    </span>
  );
}

export function Menus({ canWrite, openAbout }: { canWrite: boolean; openAbout: () => void }) {
  const [view, setView] = useState<api.MenuView | null>(null);
  const [etag, setEtag] = useState('');
  const [editing, setEditing] = useState(false);
  const [conflict, setConflict] = useState(false);

  const take = (r: api.Reply<api.MenuView>) => {
    if (!r.ok) return notify(r.message, true);
    setView(r.value);
    setEtag(r.headers.get('ETag') ?? '');
  };
  const load = async () => {
    setConflict(false);
    take(await api.menus());
  };
  useEffect(() => {
    load();
    return onBookmarked(load);
  }, []);
  if (!view) return null;

  // The server keeps no version of its own for the menus, so the tag of the view on
  // screen is asked for first: an answer other than "not modified" means someone
  // else changed them, and sending this arrangement would undo that.
  const save = async (file: api.MenuFile) => {
    const now = await api.menusSince(etag);
    if (now.ok) return setConflict(true);
    if (now.status !== 304) return notify(now.message, true);
    take(await api.setMenus(file));
  };
  const removeBookmark = async (b: api.Bookmark) => take(await api.removeBookmark(b.id));

  const labelOf = (n: api.MenuNode) =>
    n.group ? n.label || n.group : n.id === 'bookmarks' ? 'Bookmarks' : view.catalog.find((c) => c.id === n.id)?.label ?? `${n.id} (not available)`;

  const works = (n: api.ResolvedMenu): boolean =>
    n.kind === 'bookmarks' || (n.kind === 'item' ? menuTarget(n.href) !== null : (n.items ?? []).some(works));
  const shown = (nodes: api.ResolvedMenu[]) =>
    nodes.filter(works).map((n) => {
      if (n.kind === 'item') return <Entry key={n.id} node={n} openAbout={openAbout} />;
      return (
        <div key={n.id} class={n.kind === 'bookmarks' ? 'bookmarks' : 'menu-group'} aria-label={n.label}>
          <h2>{n.label}</h2>
          {n.kind === 'group' && shown(n.items ?? [])}
          {n.kind === 'bookmarks' &&
            (n.items ?? []).map((b) => (
              <div key={b.id} class="bookmark">
                <Entry node={b} openAbout={openAbout} />
                {canWrite && (
                  <button type="button" class="untag" aria-label={`Remove bookmark ${b.label}`} onClick={() => removeBookmark({ id: b.id, title: b.label, href: b.href ?? '' })}>
                    ×
                  </button>
                )}
              </div>
            ))}
        </div>
      );
    });

  const layout = view.layout;
  const controls = (label: string, up: () => void, down: () => void, remove: () => void, rename?: () => void) => (
    <span class="menu-tools">
      <button type="button" aria-label={`Move ${label} up`} onClick={up}>↑</button>
      <button type="button" aria-label={`Move ${label} down`} onClick={down}>↓</button>
      {rename && <button type="button" aria-label={`Rename ${label}`} onClick={rename}>Rename</button>}
      <button type="button" aria-label={`Remove ${label}`} onClick={remove}>×</button>
    </span>
  );
  const editable = (list: MenuList, nodes: api.MenuNode[], path: number[]) =>
    nodes.map((n, i) => {
      const at: NodeAt = { list, at: [...path, i] };
      const label = labelOf(n);
      const rename = n.group
        ? async () => {
            const name = await askText('Rename group', 'Name', label, 'Rename');
            if (name?.trim()) save(renameGroup(layout, at, name.trim()));
          }
        : undefined;
      return (
        <div key={`${i}:${n.group ?? n.id}`} class={n.group ? 'menu-group' : 'menu-edit'}>
          <div class="menu-row">
            <span>{label}</span>
            {controls(label, () => save(moveNode(layout, at, -1)), () => save(moveNode(layout, at, 1)), () => save(removeNode(layout, at)), rename)}
          </div>
          {n.group && editable(list, n.items ?? [], at.at)}
          {n.id === 'bookmarks' &&
            (layout.bookmarks ?? []).map((b) => (
              <div key={b.id} class="menu-row bookmark">
                <span>{b.title}</span>
                {controls(
                  b.title,
                  () => save(moveBookmark(layout, b.id, -1)),
                  () => save(moveBookmark(layout, b.id, 1)),
                  () => removeBookmark(b),
                  async () => {
                    const title = await askText('Rename bookmark', 'Name', b.title, 'Rename');
                    if (title?.trim()) save(changeBookmark(layout, b.id, (x) => (x.title = title.trim())));
                  },
                )}
              </div>
            ))}
        </div>
      );
    });
  const placed = new Set<string>();
  const collect = (nodes: api.MenuNode[] | undefined) => (nodes ?? []).forEach((n) => (n.group ? collect(n.items) : n.id && placed.add(n.id)));
  collect(layout.bar);
  collect(layout.menu);
  const addable = view.catalog.filter((c) => !placed.has(c.id));

  return (
    <div class="menus" aria-label="Menus">
      {conflict && (
        <div class="banner" role="alert">
          <span>Not saved: the menus were changed elsewhere since you opened them. Reload to see the current menus, then make your change again.</span>
          <button type="button" class="primary" onClick={load}>
            Reload
          </button>
        </div>
      )}
      {!editing && shown([...view.bar, ...view.menu])}
      {editing && (
        <>
          <h2>Bar</h2>
          {editable('bar', layout.bar ?? [], [])}
          <h2>Menu</h2>
          {editable('menu', layout.menu ?? [], [])}
          {addable.length > 0 && (
            <select
              aria-label="Add entry"
              value=""
              onChange={(e) => {
                const item = addable.find((c) => c.id === e.currentTarget.value);
                if (item) save(addEntry(layout, item.slot === 'bar' ? 'bar' : 'menu', item.id));
              }}
            >
              <option value="">Add entry…</option>
              {addable.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.label}
                </option>
              ))}
            </select>
          )}
        </>
      )}
      {canWrite && (
        <button type="button" class="link" aria-pressed={editing} onClick={() => setEditing(!editing)}>
          {editing ? 'Done' : 'Edit menus'}
        </button>
      )}
    </div>
  );
}
