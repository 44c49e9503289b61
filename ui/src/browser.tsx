// The folder view: breadcrumbs, the folder's subfolders and files as one windowed list
// (only the rows on screen are drawn; pages of files are fetched as the window reaches
// them), the actions on the ticked rows, and keyboard movement through the rows.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { baseName, countText, coverIndex, crumbs, extensionOf, formatSize, formatTime, pageSize, parentOf, leadOn, routeHash, volumePath, type FileRecord, type Route } from './paths';
import { BookmarkButton } from './bookmarks';
import { NewFromStarters } from './starters';
import { FolderPicker } from './foldertree';
import { pagesFor, placeOf, scrollToShow, visibleRows, type RowWindow } from './rowwindow';
import { keptIn, rangeIndexes, renamedIn, toggled, withRange, without } from './selection';
import { askConfirm, askText, notify, notifyReply, Thumb, track } from './widgets';

type Row = { path: string; name: string; dir: boolean; size: number; modified?: string; kind?: string; files?: number; link?: string; symlink?: boolean };

// Every row has this height (the style sheet fixes it), so the window is arithmetic.
const rowHeight = 46;
// Rows drawn above and below the viewport, so a short scroll shows drawn rows at once.
const margin = 10;
const dragType = 'application/x-zar-paths';

// The height of the rows not drawn, set through the style object (no style attribute,
// which the server's policy would refuse).
function Spacer({ rows }: { rows: number }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (box.current) box.current.style.height = `${rows * rowHeight}px`;
  }, [rows]);
  return <div ref={box} class="spacer" aria-hidden="true" />;
}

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

// A listing answer for a folder that is not there: the server lists it as empty, and
// only a folder that exists has file-system facts.
function folderMissing(l: api.Listing): boolean {
  return !l.dirs?.length && !l.files?.length && !l.totalFiles && !l.permissions && !l.modified;
}

// Whether a path is there, file or folder: a listing of it carries its file-system facts.
async function pathExists(path: string): Promise<boolean> {
  const r = await api.folders(path);
  return r.ok && !folderMissing(r.value);
}

// The words for a move or copy that failed because something was not found: which
// path, the destination or one of the sources, is not there.
async function explainMissing(kind: string, paths: string[], dest: string, message: string): Promise<string> {
  if (!/not found/i.test(message)) return message;
  const verb = kind === 'copy' ? 'Not copied' : 'Not moved';
  if (!(await pathExists(dest))) return `${verb}: the destination folder ${volumePath(dest)} was not found.`;
  for (const p of paths) if (!(await pathExists(p))) return `${verb}: ${volumePath(p)} was not found.`;
  return message;
}

// A symbolic link to a file in the same volume opens as its target, whose viewer knows
// the file's type; a link leading elsewhere opens as itself.
export function linkedPath(link: string, target: string): string | null {
  if (target.startsWith('/')) return null;
  const parts = parentOf(link).split('/');
  for (const seg of target.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length <= 1) return null;
      parts.pop();
    } else parts.push(seg);
  }
  return parts.length > 1 ? parts.join('/') : null;
}

const fileShown = (row: Row) => (row.symlink && row.link ? (linkedPath(row.path, row.link) ?? row.path) : row.path);

function fileRow(f: FileRecord, targets: Record<string, string> | undefined): Row {
  return { path: f.path, name: f.name, dir: false, size: f.size, modified: f.modified, kind: f.kind, symlink: f.symlink, link: targets?.[f.path] };
}

export function Browser({ route, live, canWrite }: { route: Extract<Route, { view: 'browse' }>; live: number; canWrite: boolean }) {
  const [head, setHead] = useState<api.Listing | null>(null);
  const [missing, setMissing] = useState(false);
  const [covers, setCovers] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState('');
  const [cursor, setCursor] = useState(0);
  const [anchor, setAnchor] = useState(0);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [win, setWin] = useState<RowWindow>({ start: 0, end: 0 });
  const [picker, setPicker] = useState<{ kind: 'copy' | 'move'; paths: string[] } | null>(null);
  const [dropOn, setDropOn] = useState('');
  const [, setPagesSeen] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  const painted = usePaintedExtensions();
  // The file pages fetched for this listing, by page number; a new generation (a new
  // folder, order or reload) drops the answers of the old one.
  const pages = useRef(new Map<number, FileRecord[]>());
  const targets = useRef<Record<string, string>>({});
  const asked = useRef(new Set<number>());
  const generation = useRef(0);
  const dragged = useRef<string[]>([]);

  const dirs = head?.dirs ?? [];
  const total = head?.totalFiles ?? head?.files?.length ?? 0;
  const count = dirs.length + total;

  const keepPage = (page: number, l: api.Listing) => {
    pages.current.set(page, l.files ?? []);
    Object.assign(targets.current, l.symlinkTargets ?? {});
  };

  const rowAt = (i: number): Row | null => {
    const at = placeOf(i, dirs.length, pageSize);
    if ('dir' in at) {
      const d = dirs[at.dir];
      return d ? { path: d.path, name: d.name, dir: true, size: d.bytes, modified: d.modified, files: d.files, link: d.symlink } : null;
    }
    const f = pages.current.get(at.page)?.[at.at];
    return f ? fileRow(f, targets.current) : null;
  };

  const fetchPage = async (page: number, gen: number) => {
    const r = await api.browse(route.path, page * pageSize, route.sort, route.order);
    if (gen !== generation.current || !r.ok) return;
    keepPage(page, r.value);
    setPagesSeen((n) => n + 1);
  };

  // Fetches the pages of files that rows from..to (inclusive) need and are not fetched.
  const ensureRows = async (from: number, to: number) => {
    const gen = generation.current;
    const want = pagesFor({ start: from, end: to + 1 }, dirs.length, pageSize).filter((p) => !pages.current.has(p));
    for (let i = 0; i < want.length; i += 4) await Promise.all(want.slice(i, i + 4).map((p) => fetchPage(p, gen)));
  };

  // Only the newest request may fill the view: a reload started by a live update can
  // answer after the user has already moved to another folder.
  const load = async (fresh: boolean) => {
    const gen = ++generation.current;
    const from = location.hash;
    // A reload keeps the pages on screen until their new answers have come.
    const keep = fresh ? [] : pagesFor(win, dirs.length, pageSize).filter((p) => p !== 0);
    const first = fresh ? Math.floor(route.offset / pageSize) : 0;
    const [r, c, ...more] = await Promise.all([
      api.browse(route.path, first * pageSize, route.sort, route.order),
      api.covers(),
      ...keep.map((p) => api.browse(route.path, p * pageSize, route.sort, route.order)),
    ]);
    if (gen !== generation.current) return;
    // Without the cover map the folders keep their plain icons; the listing still shows.
    if (c.ok) setCovers(coverIndex(c.value));
    if (!r.ok) {
      if (r.status === 404) {
        setMissing(true);
        setHead(null);
        setError('');
      } else setError(r.message);
      return;
    }
    // A link to a folder lists nothing of its own (the index keeps the link as a file):
    // it opens as the folder it leads to, when that is in the same volume.
    const to = r.value.symlink && !r.value.dirs?.length && !r.value.files?.length ? linkedPath(route.path, r.value.symlink) : null;
    if (to && to !== route.path) return leadOn(from, { view: 'browse', path: to, offset: 0, sort: route.sort, order: route.order });
    pages.current = new Map();
    targets.current = {};
    asked.current = new Set();
    keepPage(Math.floor((r.value.offset ?? 0) / pageSize), r.value);
    more.forEach((m, i) => m.ok && keepPage(keep[i], m.value));
    setMissing(folderMissing(r.value));
    setHead(r.value);
    setError('');
    // With every row known, ticks on rows that went away (another client moved them) go too.
    if ((r.value.totalFiles ?? 0) <= pageSize) {
      const present = [...(r.value.dirs ?? []).map((d) => d.path), ...(r.value.files ?? []).map((f) => f.path)];
      setChecked((sel) => keptIn(sel, present));
    }
    if (fresh && route.offset > 0) {
      const row = (r.value.dirs?.length ?? 0) + (r.value.offset ?? 0);
      requestAnimationFrame(() => showRow(row));
    }
  };

  // Work that finishes after an await (an operation, a dialog) reloads through the newest
  // render, whose route is the one on screen.
  const self = useRef({ load, tickAll: async () => {} });
  self.current.load = load;
  const reload = () => self.current.load(false);

  useEffect(() => {
    setChecked(new Set());
    setCursor(0);
    setAnchor(0);
    setHead(null);
    setMissing(false);
    // Another folder or order starts at its top; a deep link to a later page scrolls there once loaded.
    window.scrollTo(0, 0);
    load(true);
  }, [route.path, route.offset, route.sort, route.order]);
  // A change anywhere may move counts in this folder, so any live update reloads it.
  useEffect(() => {
    if (live > 0) load(false);
  }, [live]);
  // Once a folder has loaded the list takes the keys, so the arrows move through it at
  // once, unless the user has already put the focus somewhere of their own.
  const loaded = head !== null;
  useEffect(() => {
    const at = document.activeElement;
    if (loaded && (!at || at === document.body)) list.current?.focus({ preventScroll: true });
  }, [loaded, route.path]);

  // The window follows the page's scrolling, measured once per frame.
  const measure = () => {
    const box = list.current;
    if (!box) return;
    const next = visibleRows(-box.getBoundingClientRect().top, window.innerHeight, rowHeight, count, margin);
    setWin((w) => (w.start === next.start && w.end === next.end ? w : next));
  };
  useLayoutEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    measure();
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [count]);
  // The pages the window reaches, each asked for once per generation.
  useEffect(() => {
    const gen = generation.current;
    for (const p of pagesFor(win, dirs.length, pageSize)) {
      if (pages.current.has(p) || asked.current.has(p)) continue;
      asked.current.add(p);
      fetchPage(p, gen);
    }
  }, [win, head]);

  const showRow = (i: number) => {
    const box = list.current;
    if (!box) return;
    const top = box.getBoundingClientRect().top + window.scrollY;
    const y = scrollToShow(i, rowHeight, top, window.scrollY, window.innerHeight);
    if (y !== null) window.scrollTo({ top: y });
  };

  const go = (r: Partial<Extract<Route, { view: 'browse' }>>) => (location.hash = routeHash({ ...route, ...r }));
  // A link to a folder beside it leads into that folder; other links to their target.
  const folderHere = new Set((head?.dirs ?? []).map((d) => d.path));
  const hrefOf = (row: Row) => {
    const to = row.dir ? row.path : fileShown(row);
    return row.dir || folderHere.has(to) ? routeHash({ view: 'browse', path: to, offset: 0, sort: route.sort, order: route.order }) : routeHash({ view: 'file', path: to });
  };
  const open = (row: Row) => (location.hash = hrefOf(row));
  // The keyboard acts on the ticked rows, or on the row under the cursor when none is.
  const chosen = (): string[] => {
    if (checked.size) return [...checked];
    const r = rowAt(cursor);
    return r ? [r.path] : [];
  };

  const tick = (i: number, path: string) => {
    setChecked(toggled(checked, path));
    setAnchor(i);
  };
  const tickRange = async (i: number) => {
    await ensureRows(Math.min(anchor, i), Math.max(anchor, i));
    setChecked((sel) => withRange(sel, rangeIndexes(anchor, i).map((n) => rowAt(n)?.path ?? null)));
    setCursor(i);
  };
  const tickAll = async () => {
    if (!count) return;
    await ensureRows(0, count - 1);
    const all: string[] = [];
    for (let i = 0; i < count; i++) {
      const r = rowAt(i);
      if (r) all.push(r.path);
    }
    setChecked(new Set(all));
  };
  self.current.tickAll = tickAll;

  const transfer = async (kind: 'copy' | 'move', paths: string[], dest: string) => {
    const r = await api.startOperation(kind, paths, dest);
    if (!r.ok) return notify(await explainMissing(kind, paths, dest, r.message), true);
    // A copy is done with its sources: their ticks go once it has started.
    if (kind === 'copy') setChecked((sel) => without(sel, paths));
    const done = await track(r.value, (o) => explainMissing(kind, paths, dest, o.error ?? ''));
    if (kind === 'move' && done.state === 'complete') setChecked((sel) => without(sel, paths));
    reload();
  };

  const actions = {
    async newFile() {
      // The suggestion is replaced whole by what the user types, so a name typed with
      // its own extension keeps it.
      const name = await askText('New file', 'Name', 'untitled.txt', 'Create', true);
      if (!name) return;
      const r = await api.createFile(route.path, name.trim());
      if (notifyReply(r) && r.ok) location.hash = routeHash({ view: 'file', path: r.value.path });
    },
    async newFolder() {
      const name = await askText('New folder', 'Name', '', 'Create');
      if (!name) return;
      if (notifyReply(await api.makeFolder(route.path, name.trim()), `Folder ${name.trim()} created.`)) reload();
    },
    async rename() {
      const path = chosen()[0];
      if (!path) return;
      const name = await askText('Rename', 'New name', baseName(path), 'Rename');
      if (!name || name === baseName(path)) return;
      const r = await api.rename(path, name.trim());
      if (notifyReply(r, 'Renamed.') && r.ok) {
        setChecked((sel) => renamedIn(sel, path, volumePath(r.value.path)));
        reload();
      }
    },
    transfer(kind: 'copy' | 'move') {
      const paths = chosen();
      if (paths.length) setPicker({ kind, paths });
    },
    async trash() {
      const paths = chosen();
      if (!paths.length) return;
      const what = paths.length === 1 ? baseName(paths[0]) : countText(paths.length, 'item', 'items');
      if (!(await askConfirm(`Move ${what} to the trash?`, 'Move to trash', true))) return;
      if (notifyReply(await api.trash(paths), `${what} moved to the trash.`)) {
        setChecked((sel) => without(sel, paths));
        reload();
      }
    },
  };

  // Ctrl+A (Cmd+A) ticks every row of the listing instead of selecting the page's text,
  // except while the user is typing or a dialog is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() !== 'a' || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      const t = e.target;
      if (t instanceof HTMLElement && (t.closest('input, textarea, select, [contenteditable], [role=dialog]') || t.isContentEditable)) return;
      if (document.querySelector('[role=dialog]')) return;
      e.preventDefault();
      self.current.tickAll();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const onKey = (e: KeyboardEvent) => {
    if (e.target instanceof HTMLInputElement && e.target.type !== 'checkbox') return;
    const last = count - 1;
    const move = (i: number) => {
      e.preventDefault();
      const n = Math.max(0, Math.min(last, i));
      setCursor(n);
      setAnchor(n);
      showRow(n);
    };
    const here = rowAt(cursor);
    switch (e.key) {
      case 'ArrowDown':
        return move(cursor + 1);
      case 'ArrowUp':
        if (e.altKey) {
          e.preventDefault();
          return go({ path: parentOf(route.path), offset: 0 });
        }
        return move(cursor - 1);
      case 'PageDown':
        return move(cursor + Math.max(1, Math.floor(window.innerHeight / rowHeight) - 1));
      case 'PageUp':
        return move(cursor - Math.max(1, Math.floor(window.innerHeight / rowHeight) - 1));
      case 'Home':
        return move(0);
      case 'End':
        return move(last);
      case 'Enter':
        if (here) {
          e.preventDefault();
          open(here);
        }
        return;
      case 'Backspace':
        e.preventDefault();
        return go({ path: parentOf(route.path), offset: 0 });
      case ' ':
        if (here) {
          e.preventDefault();
          if (e.shiftKey) tickRange(cursor);
          else tick(cursor, here.path);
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

  // Drag and drop: ticked rows travel together (an unticked row alone); a folder row
  // takes them, moved, or copied with Ctrl held.
  const onDragStart = (e: DragEvent, row: Row) => {
    const paths = checked.has(row.path) ? [...checked] : [row.path];
    dragged.current = paths;
    e.dataTransfer?.setData(dragType, JSON.stringify(paths));
    if (e.dataTransfer) e.dataTransfer.effectAllowed = 'copyMove';
  };
  const canDrop = (e: DragEvent, row: Row) =>
    canWrite && row.dir && !!e.dataTransfer?.types.includes(dragType) && !dragged.current.some((p) => p === row.path || row.path.startsWith(p + '/'));
  const onDragOver = (e: DragEvent, row: Row) => {
    if (!canDrop(e, row)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = e.ctrlKey ? 'copy' : 'move';
    if (dropOn !== row.path) setDropOn(row.path);
  };
  const onDrop = (e: DragEvent, row: Row) => {
    setDropOn('');
    if (!canDrop(e, row)) return;
    e.preventDefault();
    const paths = dragged.current;
    dragged.current = [];
    if (paths.length) transfer(e.ctrlKey ? 'copy' : 'move', paths, row.path);
  };

  const drawn: { i: number; row: Row | null }[] = [];
  for (let i = win.start; i < Math.min(win.end, count); i++) drawn.push({ i, row: rowAt(i) });
  const one = checked.size === 1;
  const some = checked.size > 0;
  const cursorRow = cursor >= win.start && cursor < win.end ? `row-${cursor}` : undefined;

  return (
    <section class="browser">
      <Crumbs path={route.path} />
      <div class="toolbar">
        {canWrite && (
          <>
            <button type="button" onClick={actions.newFile}>New file</button>
            <button type="button" onClick={actions.newFolder}>New folder</button>
            <NewFromStarters dir={route.path} />
            <span class="gap" />
            <button type="button" onClick={actions.rename} disabled={!one}>Rename</button>
            <button type="button" onClick={() => actions.transfer('move')} disabled={!some}>Move</button>
            <button type="button" onClick={() => actions.transfer('copy')} disabled={!some}>Copy</button>
            <button type="button" onClick={actions.trash} disabled={!some}>Trash</button>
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
      {head && count > 0 && (
        <p class="summary" aria-live="polite">
          {[dirs.length ? countText(dirs.length, 'folder', 'folders') : '', total ? countText(total, 'file', 'files') : ''].filter(Boolean).join(', ')}
          {some && ` · ${countText(checked.size, 'selected', 'selected')}`}
        </p>
      )}
      <div
        class="rows"
        ref={list}
        tabIndex={0}
        role="grid"
        aria-label="Files"
        aria-rowcount={count}
        aria-multiselectable="true"
        aria-activedescendant={cursorRow}
        onKeyDown={onKey}
      >
        {missing && <p class="empty">This folder does not exist.</p>}
        {head && !missing && count === 0 && <p class="empty">This folder is empty.</p>}
        {win.start > 0 && <Spacer rows={win.start} />}
        {drawn.map(({ i, row }) =>
          row === null ? (
            <div key={'wait-' + i} id={`row-${i}`} role="row" aria-rowindex={i + 1} class={'row waiting' + (i === cursor ? ' cursor' : '')}>
              <span />
              <span />
              <span class="name muted">Loading…</span>
            </div>
          ) : (
            <div
              key={row.path}
              id={`row-${i}`}
              role="row"
              aria-rowindex={i + 1}
              aria-selected={checked.has(row.path)}
              class={'row' + (i === cursor ? ' cursor' : '') + (checked.has(row.path) ? ' checked' : '') + (dropOn === row.path ? ' drop' : '')}
              draggable={canWrite}
              onDragStart={(e) => onDragStart(e, row)}
              onDragEnd={() => setDropOn('')}
              onDragOver={(e) => onDragOver(e, row)}
              onDragLeave={() => dropOn === row.path && setDropOn('')}
              onDrop={(e) => onDrop(e, row)}
              onMouseDown={(e) => e.shiftKey && e.preventDefault()}
              onClick={(e) => {
                if (e.shiftKey) tickRange(i);
                else if (e.ctrlKey || e.metaKey) tick(i, row.path);
                else {
                  setCursor(i);
                  setAnchor(i);
                }
              }}
            >
              <input
                type="checkbox"
                aria-label={`Select ${row.name}`}
                checked={checked.has(row.path)}
                tabIndex={-1}
                onClick={(e) => {
                  e.stopPropagation();
                  setCursor(i);
                  if (e.shiftKey) tickRange(i);
                  else tick(i, row.path);
                }}
              />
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
              <span class="namecell">
                <a class="name" draggable={false} href={hrefOf(row)} tabIndex={-1}>
                  {row.name}
                </a>
                {(row.link || row.symlink) && (
                  <span class="linkto" title={row.link ? `Link to ${row.link}` : 'Symbolic link'}>
                    {row.link ? `link → ${row.link}` : 'link'}
                  </span>
                )}
              </span>
              <span class="size">{row.dir ? countText(row.files ?? 0, 'file', 'files') : formatSize(row.size)}</span>
              <span class="modified">{formatTime(row.modified)}</span>
            </div>
          ),
        )}
        {win.end < count && <Spacer rows={count - win.end} />}
      </div>
      {picker && (
        <FolderPicker
          title={picker.kind === 'copy' ? 'Copy to folder' : 'Move to folder'}
          confirm={picker.kind === 'copy' ? 'Copy' : 'Move'}
          start={route.path}
          moving={picker.paths}
          resolve={(dest) => {
            const { kind, paths } = picker;
            setPicker(null);
            if (dest) transfer(kind, paths, dest);
          }}
        />
      )}
    </section>
  );
}
