// One file: its text in an editor (Markdown and HTML also as a preview), audio and
// video in the browser's players when it can play them, pictures drawn by the server
// with their camera facts, a PDF in the browser's own viewer, and for every file its
// download and the original in a tab of its own. Saves carry the version read, so a
// file changed elsewhere is never overwritten unseen. The view is made afresh for each
// path (keyed by it), so a late answer for the previous file can never fill the editor
// of the next one.
import { PreviewAction } from './execpreview';
import { CollectionAction } from './collections';
import { ExtensionViewerLinks } from './extlinks';
import { PluginViewerLinks } from './pluginlinks';
import { HostOpeners } from './hostopen';
import { RelatedFiles } from './relatedfiles';
import { StaticPlayers } from './staticplayer';
import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { confirmLeave, useUnsaved } from './unsaved';
import { Crumbs, linkedPath } from './browser';
import { anchorPrefix, renderMarkdown, slug } from './markdown';
import { baseName, coverFolder, formatSize, formatTime, isRendered, isServedWhole, parentOf, pictureEdge, previewKind, leadOn, routeHash, volumePath, type FileRecord } from './paths';
import { CanvasBoard } from './canvas';
import { DocForm } from './docform';
import { LiveNote } from './livenote';
import { SitePanel } from './site';
import { TagBar } from './tags';
import { askConfirm, askText, FileIcon, notify, notifyReply } from './widgets';
import { BookmarkButton } from './bookmarks';
import { ConvertAction } from './convert';

// Whether this browser's players play a media type.
let player: HTMLMediaElement | null = null;
const canPlay = (type: string) => (player ??= document.createElement('video')).canPlayType(type) !== '';

export function FileView({ path, live, livePaths, canWrite }: { path: string; live: number; livePaths: string[]; canWrite: boolean }) {
  const [rec, setRec] = useState<FileRecord | null>(null);
  const [error, setError] = useState('');
  // A symbolic link is shown as what it leads to: the content route reads through it, so
  // the viewer and the download take the target's type and bytes.
  // A link opened by its own address leads on to its target's page, as it does from a
  // listing; a chain of links is followed a few steps, so a loop cannot hold the page.
  // A folder reached this way (by a link to a folder, which the index keeps as a file
  // of its own) opens as the folder: its parent's listing names it among its folders.
  const asFolder = async (from: string, p: string) => {
    const up = await api.folders(parentOf(p));
    if (!up.ok || !up.value.dirs?.some((d) => d.path === p)) return false;
    leadOn(from, { view: 'browse', path: p, offset: 0, sort: '', order: '' });
    return true;
  };
  const take = async (from: string, r: api.Reply<FileRecord>) => {
    if (!r.ok) {
      if (r.status === 404 && (await asFolder(from, path))) return;
      return setError(r.message);
    }
    if (!r.value.symlink) return setRec(r.value);
    let to = path;
    for (let hop = 0; hop < 8; hop++) {
      const target = await api.symlinkTarget(to, parentOf(to));
      const next = target ? linkedPath(to, target) : null;
      if (!next) break;
      to = next;
      const t = await api.fileRecord(to);
      if (!t.ok) {
        if (t.status === 404) await asFolder(from, to);
        break;
      }
      if (!t.value.symlink) return leadOn(from, { view: 'file', path: to });
    }
    const t = await api.linkedContent(path);
    if (!t.ok || !t.value.mime) return setRec(r.value);
    const mime = t.value.mime;
    const kind = mime.startsWith('text/') ? 'text' : r.value.kind;
    setRec({ ...r.value, mime, size: t.value.size, kind });
  };
  useEffect(() => {
    setRec(null);
    setError('');
    const from = location.hash;
    api.fileRecord(path).then((r) => take(from, r));
  }, [path]);
  useEffect(() => {
    if (!(live > 0 && livePaths.includes(path))) return;
    const from = location.hash;
    api.fileRecord(path).then((r) => {
      if (r.ok) take(from, r);
    });
  }, [live]);

  const [docType, setDocType] = useState<api.DocType | null>(null);
  const [asText, setAsText] = useState(false);
  // While a room's note is edited live, its other editors would save an older body.
  const [liveNote, setLiveNote] = useState(false);
  useEffect(() => {
    setDocType(null);
    setAsText(false);
    if (!rec?.extension) return;
    api.docTypes().then((r) => r.ok && setDocType(r.value.find((t) => t.extension === rec.extension && (t.editor?.length ?? 0) > 0) ?? null));
  }, [rec?.path]);
  const kind = previewKind(rec ?? { name: baseName(path) }, canPlay);
  // Switching to another view of the file leaves the one shown, with what it holds.
  const view = (text: boolean) => text !== asText && confirmLeave() && setAsText(text);
  const actions = {
    async rename() {
      const name = await askText('Rename', 'New name', baseName(path), 'Rename');
      if (!name || name === baseName(path)) return;
      const r = await api.rename(path, name.trim());
      if (notifyReply(r, 'Renamed.') && r.ok) location.hash = routeHash({ view: 'file', path: r.value.path });
    },
    async trash() {
      if (!(await askConfirm(`Move ${baseName(path)} to the trash?`, 'Move to trash', true))) return;
      if (notifyReply(await api.trash([path]), `${baseName(path)} moved to the trash.`))
        location.hash = routeHash({ view: 'browse', path: parentOf(path), offset: 0, sort: '', order: '' });
    },
  };

  return (
    <section class="file">
      <Crumbs path={path} file />
      <div class="toolbar">
        <span class="meta">
          {rec && `${formatSize(rec.size)} · ${formatTime(rec.modified)}${rec.mime ? ' · ' + rec.mime : ''}`}
        </span>
        <span class="grow" />
        {rec && <FileLinks path={path} size={rec.size} />}
        {canWrite && rec && (
          <>
            <BookmarkButton title={baseName(path)} />
            {kind === 'picture' && <CoverButton path={path} />}
            <ConvertAction path={path} />
            <button type="button" onClick={actions.rename}>Rename</button>
            <button type="button" onClick={actions.trash}>Trash</button>
          </>
        )}
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {rec && <TagBar path={path} canWrite={canWrite} />}
      {rec && rec.extension === '.canvas' && !asText && <CanvasBoard path={path} live={livePaths.includes(path) ? live : 0} />}
      {rec && rec.extension === '.canvas' && (
        <button type="button" class="link" onClick={() => view(!asText)}>
          {asText ? 'Show the canvas' : 'Edit as text'}
        </button>
      )}
      {rec && rec.name.endsWith('.sitetree') && <SitePanel path={path} canWrite={canWrite} />}
      {rec && docType && !liveNote && (
        <div class="tabs doc-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={!asText} onClick={() => view(false)}>
            {docType.label ?? docType.id}
          </button>
          <button type="button" role="tab" aria-selected={asText} onClick={() => view(true)}>
            Text
          </button>
        </div>
      )}
      {rec && canWrite && rec.extension === '.note' && <LiveNote key={path} path={path} onLive={setLiveNote} />}
      {rec && docType && !asText && !liveNote && <DocForm path={path} type={docType} canWrite={canWrite} live={livePaths.includes(path) ? live : 0} />}
      {rec && !liveNote && (!docType || asText) && (rec.extension !== '.canvas' || asText) && (kind === 'text' || kind === 'markdown' || kind === 'html') && (
        <TextEditor path={path} preview={kind === 'text' ? null : kind} live={livePaths.includes(path) ? live : 0} canWrite={canWrite} />
      )}
      {rec && kind === 'link' && <LinkPanel path={path} live={live} canWrite={canWrite} />}
      {rec && kind === 'audio' && <audio class="player" controls preload="metadata" src={api.originalURL(path)} />}
      {rec && kind === 'video' && <video class="player" controls preload="metadata" src={api.originalURL(path)} />}
      {rec && kind === 'picture' && <PicturePanel path={path} name={rec.name} />}
      {rec && kind === 'pdf' && <PdfPanel path={path} modified={rec.modified} />}
      {rec && kind === 'none' && (
        <div class="nopreview">
          <FileIcon kind={rec.kind} />
          <p>No preview for this file. Download it to open it with a program that reads it.</p>
        </div>
      )}
      {rec && <StaticPlayers path={path} />}
      {rec && <RelatedFiles path={path} />}
    </section>
  );
}

function TextEditor({ path, preview, live, canWrite }: { path: string; preview: 'markdown' | 'html' | null; live: number; canWrite: boolean }) {
  const [loaded, setLoaded] = useState<api.TextWindow | null>(null);
  const [text, setText] = useState('');
  const [mode, setMode] = useState<'edit' | 'preview'>(preview ? 'preview' : 'edit');
  const [conflict, setConflict] = useState(false);
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const dirty = loaded !== null && text !== loaded.text;
  useUnsaved(dirty);
  // What is on screen now, for a read that returns after the user typed.
  const current = useRef({ text, loaded });
  current.current = { text, loaded };

  // untouched: the read is taken only when nothing was typed while it ran; otherwise the
  // newer version is only announced, so no typing is lost.
  const load = async (untouched = false) => {
    const before = current.current.text;
    let r = await api.readText(path);
    if (!r.ok) return setError(r.message);
    // Past the save limit the text is read whole, window after window, for reading only.
    if (r.value.truncated) {
      const whole = await api.fileBytes(path);
      if (!whole.ok) return setError(whole.message);
      r = { ...r, value: { ...r.value, text: await whole.value.text() } };
    }
    if (untouched && current.current.text !== before) {
      const shown = current.current.loaded;
      if (shown && r.value.version !== shown.version) setChangedElsewhere(true);
      return;
    }
    setLoaded(r.value);
    setText(r.value.text);
    setConflict(false);
    setChangedElsewhere(false);
    setError('');
  };
  useEffect(() => {
    setLoaded(null);
    setMode(preview ? 'preview' : 'edit');
    load();
  }, [path]);
  // A save made elsewhere: take it when nothing here is unsaved, otherwise say so and
  // leave the choice to the user.
  useEffect(() => {
    if (live === 0 || !loaded) return;
    if (!dirty) load(true);
    else
      api.readText(path).then((r) => {
        if (r.ok && r.value.version !== loaded.version) setChangedElsewhere(true);
      });
  }, [live]);

  const editable = canWrite && loaded !== null && !loaded.truncated;
  const save = async () => {
    if (!loaded || !dirty || saving) return;
    setSaving(true);
    const r = await api.saveText(path, text, loaded.version);
    setSaving(false);
    if (r.ok) {
      setLoaded({ ...loaded, text, version: r.value.version, size: r.value.size });
      setChangedElsewhere(false);
      notify('Saved.');
    } else if (r.status === 409) setConflict(true);
    else notify(r.message, true);
  };
  const reload = async () => {
    if (dirty && !conflict && !changedElsewhere && !(await askConfirm('Discard your changes and reload?', 'Reload', true))) return;
    load();
  };

  return (
    <div class="editor">
      {(conflict || changedElsewhere) && (
        <div class="banner" role="alert">
          <span>
            {conflict
              ? 'Not saved: this file changed on disk since you opened it.'
              : 'This file was changed elsewhere while you were editing.'}{' '}
            Reload to see the current version (your edits here will be lost), or copy them first.
          </span>
          <button type="button" class="primary" onClick={() => load()}>
            Reload
          </button>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      <div class="toolbar">
        {preview && (
          <div class="tabs" role="tablist">
            <button type="button" role="tab" aria-selected={mode === 'preview'} onClick={() => setMode('preview')}>
              Preview
            </button>
            <button type="button" role="tab" aria-selected={mode === 'edit'} onClick={() => setMode('edit')}>
              Edit
            </button>
          </div>
        )}
        {loaded?.truncated && <span class="meta">Read only: this file is larger than {formatSize(api.saveLimit)}, the most a save takes, so it cannot be edited here.</span>}
        <span class="grow" />
        {dirty && <span class="meta">Unsaved changes{preview === 'html' && mode === 'preview' ? '; the preview shows the page as saved' : ''}</span>}
        {editable && (
          <>
            <button type="button" onClick={reload}>Reload</button>
            <button type="button" class="primary" onClick={save} disabled={!dirty || saving}>
              {saving ? 'Saving…' : 'Save'}
            </button>
          </>
        )}
      </div>
      {loaded &&
        (mode === 'preview' && preview === 'markdown' ? (
          <div class="zar-md preview" onClick={followLink} dangerouslySetInnerHTML={{ __html: renderMarkdown(text, path) }} />
        ) : mode === 'preview' && preview === 'html' ? (
          // The page as saved, in a frame that runs none of its scripts; a save
          // reloads it.
          <iframe key={loaded.version} class="htmlview" sandbox="allow-same-origin" title={`Page ${baseName(path)}`} src={api.originalURL(path)} />
        ) : (
          <textarea
            class="text"
            aria-label={`Text of ${baseName(path)}`}
            spellcheck={false}
            readOnly={!editable}
            value={text}
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if ((e.ctrlKey || e.metaKey) && e.key === 's') {
                e.preventDefault();
                save();
              }
            }}
          />
        ))}
    </div>
  );
}

const linkStates: Record<string, string> = { ok: 'The target is there.', missing: 'The target is missing: the link is broken.' };

// A link with the state of its target, and pointing it elsewhere. The retarget carries
// the version of the link as read when the user chose to change it, so a link changed
// elsewhere meanwhile is refused (409) and said so, like a stale save.
function LinkPanel({ path, live, canWrite }: { path: string; live: number; canWrite: boolean }) {
  const [link, setLink] = useState<api.LinkState | null>(null);
  const [version, setVersion] = useState('');
  const [error, setError] = useState('');
  const [conflict, setConflict] = useState(false);
  // Loads may overlap (a live update while a retarget's own reload runs); only the
  // latest one's answer is shown, so an older one finishing last cannot bring back the
  // link as it was.
  const loads = useRef(0);
  // A live update refreshes the panel but leaves a refusal on screen until the user
  // has seen it and reloaded. The user's reload is kept until a load is shown, so a
  // live update that overtakes it still takes the refusal away.
  const dismissing = useRef(false);
  const load = async (dismiss: boolean) => {
    const mine = ++loads.current;
    if (dismiss) dismissing.current = true;
    const [r, v] = await Promise.all([api.resolveLink(path), api.readText(path)]);
    if (mine !== loads.current) return;
    if (!r.ok) return setError(r.message);
    setLink(r.value);
    setVersion(v.ok ? v.value.version : '');
    setError('');
    if (dismissing.current) setConflict(false);
    dismissing.current = false;
  };
  useEffect(() => {
    load(false);
  }, [path, live]);
  const retarget = async () => {
    if (!link) return;
    const seen = version;
    const target = await askText('Point the link at', 'Target', link.target, 'Retarget');
    if (!target || target.trim() === link.target) return;
    const r = await api.retargetLink(path, target.trim(), seen);
    if (r.ok) {
      notify('Link retargeted.');
      load(true);
    } else if (r.status === 409) setConflict(true);
    else notify(r.message, true);
  };
  if (error) return <p class="error" role="alert">{error}</p>;
  if (!link) return null;
  const dir = link.targetKind === 'directory';
  const to = link.resolved || link.target;
  return (
    <div class={'linkpanel ' + (link.state === 'ok' ? 'ok' : 'broken')}>
      {conflict && (
        <div class="banner" role="alert">
          <span>Not retargeted: this link changed on disk since you opened it. Reload to see where it points now.</span>
          <button type="button" class="primary" onClick={() => load(true)}>
            Reload
          </button>
        </div>
      )}
      <p>
        Link to{' '}
        {link.state === 'ok' ? (
          <a href={dir ? routeHash({ view: 'browse', path: to, offset: 0, sort: '', order: '' }) : routeHash({ view: 'file', path: to })}>{link.target}</a>
        ) : (
          <code>{link.target}</code>
        )}
      </p>
      <p class="meta">{linkStates[link.state] ?? `State: ${link.state}`}</p>
      {canWrite && version && (
        <button type="button" onClick={retarget}>
          Retarget
        </button>
      )}
    </div>
  );
}

// The picture at the size its box needs on this screen, with the camera, time and
// position the photo recorded.
function PicturePanel({ path, name }: { path: string; name: string }) {
  const box = useRef<HTMLElement>(null);
  const [edge, setEdge] = useState(0);
  const [failed, setFailed] = useState(false);
  const [facts, setFacts] = useState<api.Exif | null>(null);
  // Measured before the first paint, so the picture is asked for once, at its size.
  useLayoutEffect(() => {
    setEdge(pictureEdge(box.current?.clientWidth || innerWidth, innerHeight * 0.75, devicePixelRatio));
  }, []);
  useEffect(() => {
    api.exif(path).then((r) => setFacts(r.ok ? r.value : null));
  }, [path]);
  const rows = facts ? ([['Camera', facts.camera], ['Taken', facts.datetime], ['Position', facts.gps]] as const).filter(([, v]) => v) : [];
  return (
    <div class="picture">
      <figure ref={box}>
        {failed ? (
          <div class="nopreview">
            <FileIcon kind="image" />
            <p>This picture cannot be drawn.</p>
          </div>
        ) : (
          edge > 0 && <img src={isRendered(name) ? api.renderURL(path, edge) : api.contentURL(path)} alt={name} onError={() => setFailed(true)} />
        )}
      </figure>
      {facts && (
        <dl class="exif" aria-label="Camera facts">
          {rows.length === 0 && <dd class="meta">No camera facts recorded.</dd>}
          {rows.map(([label, value]) => (
            <Fragment key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </Fragment>
          ))}
        </dl>
      )}
    </div>
  );
}

// A PDF in the browser's own viewer, from the content route. The first page as the
// listing's thumbnail draws it stands in while the viewer loads, and for good where the
// browser has no viewer (a headless one, or one where it was turned off).
function PdfPanel({ path, modified }: { path: string; modified?: string }) {
  const viewer = navigator.pdfViewerEnabled !== false;
  const [shown, setShown] = useState(false);
  const [failed, setFailed] = useState(false);
  const name = baseName(path);
  return (
    <div class={'pdfview' + (viewer ? ' viewer' : '')}>
      {viewer && <iframe title={`PDF ${name}`} src={api.originalURL(path)} onLoad={() => setShown(true)} />}
      {!shown && (
        <figure class="placeholder">
          {failed ? (
            <div class="nopreview">
              <FileIcon kind="pdf" />
              <p>The first page cannot be drawn.</p>
            </div>
          ) : (
            <img src={api.thumbURL(path, modified)} alt={`First page of ${name}`} onError={() => setFailed(true)} />
          )}
          <figcaption class="meta">{viewer ? 'Opening the PDF…' : 'First page. This browser shows no PDFs here: open the original or download it.'}</figcaption>
        </figure>
      )}
    </div>
  );
}

// Download and the original in a tab of its own, for every file. A file the server
// reads in one window of at most 2 MiB (32 MiB for media and PDFs) is opened only when
// it fits, since a tab would show its first window as if it were the whole.
function FileLinks({ path, size }: { path: string; size: number }) {
  const fits = isServedWhole(baseName(path)) || size <= 2097152;
  const [whole, setWhole] = useState(fits);
  useEffect(() => {
    setWhole(fits);
    if (!fits) api.opensWhole(path).then((r) => setWhole(r.ok && r.value));
  }, [path, size]);
  return (
    <>
      <DownloadLink path={path} />
      <PreviewAction path={path} />
      <CollectionAction path={path} />
      <PluginViewerLinks path={path} />
      <ExtensionViewerLinks path={path} />
      <HostOpeners path={path} />
      {whole ? (
        <a class="button" href={api.originalURL(path)} target="_blank" rel="noopener">
          Open original
        </a>
      ) : (
        <button type="button" disabled title="Too large to open in a tab; download it instead.">
          Open original
        </button>
      )}
    </>
  );
}

// Recordings come whole from the content route, so the link itself downloads them.
// Any other file comes in windows, which a plain link would cut at the first one: the
// click reads them all and hands the browser the complete file.
function DownloadLink({ path }: { path: string }) {
  const name = baseName(path);
  const [busy, setBusy] = useState(false);
  const click = async (e: MouseEvent) => {
    if (isServedWhole(name)) return;
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const r = await api.fileBytes(path);
    setBusy(false);
    if (!r.ok) return notify(r.message, true);
    const url = URL.createObjectURL(r.value);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  };
  return (
    <a class="button" href={api.originalURL(path)} download={name} onClick={click} aria-busy={busy}>
      {busy ? 'Downloading…' : 'Download'}
    </a>
  );
}

// Links of a Markdown preview: "#anchor" scrolls to its heading within the preview
// (the address keeps naming the file), and a link to a project path that may be a
// folder opens the folder when its parent lists a folder of that name.
async function followLink(e: MouseEvent) {
  const a = (e.target as Element | null)?.closest?.('a');
  if (!a) return;
  const anchor = a.getAttribute('data-anchor');
  if (anchor !== null) {
    e.preventDefault();
    const box = e.currentTarget as HTMLElement;
    const find = (id: string) => box.querySelector(`[id="${CSS.escape(anchorPrefix + id)}"]`);
    (find(anchor) ?? find(slug(anchor)))?.scrollIntoView({ block: 'start' });
    return;
  }
  const path = a.getAttribute('data-path');
  if (path === null || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  // Asked of the folder above, which is there when the link is right: a miss would
  // log a failed request.
  const above = await api.browse(parentOf(path), 0, '', '');
  const folder = above.ok && (above.value.dirs ?? []).some((d) => volumePath(d.path) === path);
  location.hash = folder ? routeHash({ view: 'browse', path, offset: 0, sort: '', order: '' }) : routeHash({ view: 'file', path });
}

// Makes the picture its folder's cover, or stops it being one. Covers are filed as
// given, so a removal names the folder and the image exactly as they are stored.
function CoverButton({ path }: { path: string }) {
  const folder = parentOf(path);
  const [stored, setStored] = useState<{ folder: string; image: string } | null>(null);
  const [known, setKnown] = useState(false);
  useEffect(() => {
    api.covers().then((r) => {
      if (!r.ok) return;
      const entry = Object.entries(r.value ?? {}).find(([k, list]) => volumePath(k) === folder && list?.some((i) => volumePath(i) === path));
      setStored(entry ? { folder: entry[0], image: entry[1]!.find((i) => volumePath(i) === path)! } : null);
      setKnown(true);
    });
  }, [path]);
  if (!known) return null;
  const toggle = async () => {
    if (stored) {
      if (notifyReply(await api.removeCover(stored.folder, stored.image), `No longer the cover of ${baseName(folder)}.`)) setStored(null);
    } else {
      const where = coverFolder(folder);
      if (notifyReply(await api.addCover(where, path), `Now the cover of ${baseName(folder)}.`)) setStored({ folder: where, image: path });
    }
  };
  return (
    <button type="button" onClick={toggle}>
      {stored ? 'Remove folder cover' : 'Use as folder cover'}
    </button>
  );
}
