// The folder view: breadcrumbs, the folder's subfolders and one page of its files, the
// actions on the chosen entries, and keyboard movement through the rows.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { baseName, coverIndex, crumbs, extensionOf, formatSize, formatTime, pageSize, parentOf, routeHash, type Route } from './paths';
import { BookmarkButton } from './bookmarks';
import { askConfirm, askText, notify, notifyReply, Thumb, track } from './widgets';

type Row = { path: string; name: string; dir: boolean; size: number; modified?: string; kind?: string; files?: number };

export function Crumbs({ path, file }: { path: string; file?: boolean }) {
  const list = crumbs(path);
  return (
    <nav class="crumbs" aria-label="Folder path">
      {list.map((c, i) => (
        <span key={c.path}>
          {i > 0 && <span class="sep">/</span>}
          {file && i === list.length - 1 ? (
            <span aria-current="page">{c.name}</span>
          ) : (
            <a href={routeHash({ view: 'browse', path: c.path, offset: 0, sort: '', order: '' })}>{c.name}</a>
          )}
        </span>
      ))}
    </nav>
  );
}

// The extensions of the types that paint their thumbnails from an icon template; null
// until the type list has come, so no row asks for a thumbnail the wrong way first.
function usePaintedExtensions(): Set<string> | null {
  const [exts, setExts] = useState<Set<string> | null>(null);
  useEffect(() => {
    api.docTypes().then((r) => setExts(new Set(r.ok ? r.value.filter((t) => t.roles?.includes('icon')).map((t) => t.extension) : [])));
  }, []);
  return exts;
}

export function Browser({ route, live, canWrite }: { route: Extract<Route, { view: 'browse' }>; live: number; canWrite: boolean }) {
  const [listing, setListing] = useState<api.Listing | null>(null);
  const [covers, setCovers] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState('');
  const [cursor, setCursor] = useState(0);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const list = useRef<HTMLDivElement>(null);
  const painted = usePaintedExtensions();

  // Only the newest request may fill the view: a reload started by a live update can
  // answer after the user has already moved to another folder.
  const latest = useRef(0);
  const load = async () => {
    const seq = ++latest.current;
    const [r, c] = await Promise.all([api.browse(route.path, route.offset, route.sort, route.order), api.covers()]);
    if (seq !== latest.current) return;
    // Without the cover map the folders keep their plain icons; the listing still shows.
    if (c.ok) setCovers(coverIndex(c.value));
    if (r.ok) {
      setListing(r.value);
      setError('');
    } else setError(r.message);
  };
  useEffect(() => {
    setChecked(new Set());
    setCursor(0);
    load();
  }, [route.path, route.offset, route.sort, route.order]);
  // A change anywhere may move counts in this folder, so any live update reloads it.
  useEffect(() => {
    if (live > 0) load();
  }, [live]);

  const rows: Row[] = [
    ...(listing?.dirs ?? []).map((d) => ({ path: d.path, name: d.name, dir: true, size: d.bytes, modified: d.modified, files: d.files })),
    ...(listing?.files ?? []).map((f) => ({ path: f.path, name: f.name, dir: false, size: f.size, modified: f.modified, kind: f.kind })),
  ];
  const go = (r: Partial<Extract<Route, { view: 'browse' }>>) => (location.hash = routeHash({ ...route, ...r }));
  const open = (row: Row) =>
    (location.hash = row.dir ? routeHash({ view: 'browse', path: row.path, offset: 0, sort: route.sort, order: route.order }) : routeHash({ view: 'file', path: row.path }));
  const chosen = (): string[] => (checked.size ? [...checked] : rows[cursor] ? [rows[cursor].path] : []);

  const toggle = (path: string) => {
    const next = new Set(checked);
    if (!next.delete(path)) next.add(path);
    setChecked(next);
  };

  const actions = {
    async newFile() {
      const name = await askText('New file', 'Name', 'untitled.txt', 'Create');
      if (!name) return;
      const r = await api.createFile(route.path, name.trim());
      if (notifyReply(r) && r.ok) location.hash = routeHash({ view: 'file', path: r.value.path });
    },
    async newFolder() {
      const name = await askText('New folder', 'Name', '', 'Create');
      if (!name) return;
      if (notifyReply(await api.makeFolder(route.path, name.trim()), `Folder ${name.trim()} created.`)) load();
    },
    async rename() {
      const path = chosen()[0];
      if (!path) return;
      const name = await askText('Rename', 'New name', baseName(path), 'Rename');
      if (!name || name === baseName(path)) return;
      if (notifyReply(await api.rename(path, name.trim()), 'Renamed.')) load();
    },
    async transfer(kind: 'copy' | 'move') {
      const paths = chosen();
      if (!paths.length) return;
      const dest = await askText(kind === 'copy' ? 'Copy to folder' : 'Move to folder', 'Destination folder', route.path, kind === 'copy' ? 'Copy' : 'Move');
      if (dest === null) return;
      const r = await api.startOperation(kind, paths, dest.trim());
      if (!r.ok) return notify(r.message, true);
      setChecked(new Set());
      track(r.value).then(load);
    },
    async trash() {
      const paths = chosen();
      if (!paths.length) return;
      const what = paths.length === 1 ? baseName(paths[0]) : `${paths.length} items`;
      if (!(await askConfirm(`Move ${what} to the trash?`, 'Move to trash', true))) return;
      if (notifyReply(await api.trash(paths), `${what} moved to the trash.`)) {
        setChecked(new Set());
        load();
      }
    },
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.target instanceof HTMLInputElement && e.target.type !== 'checkbox') return;
    const last = rows.length - 1;
    const move = (i: number) => {
      e.preventDefault();
      const n = Math.max(0, Math.min(last, i));
      setCursor(n);
      list.current?.querySelectorAll<HTMLElement>('.row')[n]?.scrollIntoView({ block: 'nearest' });
    };
    switch (e.key) {
      case 'ArrowDown':
        return move(cursor + 1);
      case 'ArrowUp':
        if (e.altKey) {
          e.preventDefault();
          return go({ path: parentOf(route.path), offset: 0 });
        }
        return move(cursor - 1);
      case 'Home':
        return move(0);
      case 'End':
        return move(last);
      case 'Enter':
        if (rows[cursor]) {
          e.preventDefault();
          open(rows[cursor]);
        }
        return;
      case 'Backspace':
        e.preventDefault();
        return go({ path: parentOf(route.path), offset: 0 });
      case ' ':
        if (rows[cursor]) {
          e.preventDefault();
          toggle(rows[cursor].path);
        }
        return;
      case 'Delete':
        if (canWrite) actions.trash();
        return;
      case 'F2':
        e.preventDefault();
        if (canWrite) actions.rename();
        return;
    }
  };

  const total = listing?.totalFiles ?? listing?.files?.length ?? 0;
  const offset = listing?.offset ?? 0;
  const files = listing?.files?.length ?? 0;

  return (
    <section class="browser">
      <Crumbs path={route.path} />
      <div class="toolbar">
        {canWrite && (
          <>
            <button type="button" onClick={actions.newFile}>New file</button>
            <button type="button" onClick={actions.newFolder}>New folder</button>
            <span class="gap" />
            <button type="button" onClick={actions.rename} disabled={!rows.length}>Rename</button>
            <button type="button" onClick={() => actions.transfer('move')} disabled={!rows.length}>Move</button>
            <button type="button" onClick={() => actions.transfer('copy')} disabled={!rows.length}>Copy</button>
            <button type="button" onClick={actions.trash} disabled={!rows.length}>Trash</button>
          </>
        )}
        <span class="grow" />
        {canWrite && <BookmarkButton title={baseName(route.path)} />}
        <label class="sort">
          Sort
          <select value={route.sort || 'name'} onChange={(e) => go({ sort: e.currentTarget.value === 'name' ? '' : e.currentTarget.value, offset: 0 })}>
            <option value="name">Name</option>
            <option value="modified">Modified</option>
            <option value="size">Size</option>
            <option value="ext">Type</option>
          </select>
        </label>
        <button type="button" title="Reverse the order" aria-label={route.order === 'desc' ? 'Descending' : 'Ascending'} onClick={() => go({ order: route.order === 'desc' ? '' : 'desc', offset: 0 })}>
          {route.order === 'desc' ? '↓' : '↑'}
        </button>
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      <div class="rows" ref={list} tabIndex={0} role="grid" aria-label="Files" onKeyDown={onKey}>
        {listing && rows.length === 0 && <p class="empty">This folder is empty.</p>}
        {rows.map((row, i) => (
          <div key={row.path} role="row" class={'row' + (i === cursor ? ' cursor' : '') + (checked.has(row.path) ? ' checked' : '')} onClick={() => setCursor(i)}>
            <input type="checkbox" aria-label={`Select ${row.name}`} checked={checked.has(row.path)} onChange={() => toggle(row.path)} tabIndex={-1} />
            {row.dir ? (
              <Thumb key={covers.get(row.path) ?? ''} src={covers.has(row.path) ? api.thumbURL(covers.get(row.path)!) : undefined} dir />
            ) : (
              <Thumb
                key={(row.modified ?? '') + (painted ? ' known' : '')}
                src={painted && !painted.has(extensionOf(row.name)) ? api.thumbURL(row.path, row.modified) : undefined}
                paint={painted?.has(extensionOf(row.name)) ? { path: row.path, modified: row.modified } : undefined}
                kind={row.kind}
              />
            )}
            <a class="name" href={row.dir ? routeHash({ view: 'browse', path: row.path, offset: 0, sort: route.sort, order: route.order }) : routeHash({ view: 'file', path: row.path })} tabIndex={-1}>
              {row.name}
            </a>
            <span class="size">{row.dir ? `${row.files ?? 0} files` : formatSize(row.size)}</span>
            <span class="modified">{formatTime(row.modified)}</span>
          </div>
        ))}
      </div>
      {total > pageSize && (
        <div class="pager">
          <button type="button" disabled={offset === 0} onClick={() => go({ offset: Math.max(0, offset - pageSize) })}>
            Previous
          </button>
          <span>
            Files {offset + 1}–{offset + files} of {total}
          </span>
          <button type="button" disabled={offset + files >= total} onClick={() => go({ offset: offset + pageSize })}>
            Next
          </button>
        </div>
      )}
    </section>
  );
}
