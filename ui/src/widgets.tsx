// Shared pieces of the screens: the dialog that asks for a name or a confirmation, the
// message strip, and the panel that follows background file operations.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { paintThumb } from './paint';
import { useLeave, useUnsaved } from './unsaved';

type Ask = { title: string; label?: string; value?: string; confirm: string; danger?: boolean; selectAll?: boolean; resolve: (v: string | null) => void };
type Note = { id: number; text: string; error: boolean };

let askListener: (a: Ask | null) => void = () => {};
let noteListener: (n: Note[]) => void = () => {};
let opsListener: (o: api.FileOperation[]) => void = () => {};
let notes: Note[] = [];
let ops: api.FileOperation[] = [];
let noteSeq = 0;

// The dialogs open now, newest last: Escape closes the newest wherever the focus is.
const openDialogs: (() => void)[] = [];
function onDialogKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || !openDialogs.length) return;
  e.preventDefault();
  e.stopPropagation();
  openDialogs[openDialogs.length - 1]();
}

// What every dialog does: Escape closes it, the focus moves into box when it opens
// (unless something in it already took it), and goes back to the control that opened
// it when it closes, so a keyboard user carries on where they were.
export function useDialog(close: () => void, box: { current: HTMLElement | null }) {
  // Read at the first render, before the dialog's own controls can take the focus.
  const opener = useRef(document.activeElement as HTMLElement | null);
  const latest = useRef(close);
  latest.current = close;
  // Before the dialog is painted: a key pressed as soon as it shows already reaches it.
  useLayoutEffect(() => {
    const entry = () => latest.current();
    if (!openDialogs.length) document.addEventListener('keydown', onDialogKey, true);
    openDialogs.push(entry);
    const el = box.current;
    if (el && !el.contains(document.activeElement)) el.querySelector<HTMLElement>('[autofocus], input, select, textarea, button, a[href]')?.focus();
    return () => {
      openDialogs.splice(openDialogs.lastIndexOf(entry), 1);
      if (!openDialogs.length) document.removeEventListener('keydown', onDialogKey, true);
      const back = opener.current;
      if (back && back !== document.body && back.isConnected) back.focus();
    };
  }, []);
}

// Asks for a text (a name, a folder); resolves to null when the user cancels. The name
// before its extension is selected, so typing renames and keeps the extension, unless
// selectAll: then what the user types replaces the whole suggestion.
export function askText(title: string, label: string, value = '', confirm = 'OK', selectAll = false): Promise<string | null> {
  return new Promise((resolve) => askListener({ title, label, value, confirm, selectAll, resolve }));
}

export function askConfirm(title: string, confirm: string, danger = false): Promise<boolean> {
  return new Promise((resolve) => askListener({ title, confirm, danger, resolve: (v) => resolve(v !== null) }));
}

export function notify(text: string, error = false): void {
  const id = ++noteSeq;
  notes = [...notes, { id, text, error }];
  noteListener(notes);
  setTimeout(() => {
    notes = notes.filter((n) => n.id !== id);
    noteListener(notes);
  }, error ? 8000 : 4000);
}

export function notifyReply(r: api.Reply<unknown>, done?: string): boolean {
  if (!r.ok) notify(r.message, true);
  else if (done) notify(done);
  return r.ok;
}

// Follows a background operation until it ends, then dismisses it on the server, and
// answers its last state. explain, when given, words a failure in place of the
// server's message.
export async function track(op: api.FileOperation, explain?: (o: api.FileOperation) => Promise<string>): Promise<api.FileOperation> {
  const put = (o: api.FileOperation) => {
    ops = ops.some((x) => x.id === o.id) ? ops.map((x) => (x.id === o.id ? o : x)) : [...ops, o];
    opsListener(ops);
  };
  put(op);
  let cur = op;
  while (cur.state === 'running' || cur.state === 'queued') {
    await new Promise((r) => setTimeout(r, 300));
    const r = await api.operation(cur.id);
    if (!r.ok) break;
    cur = r.value;
    put(cur);
  }
  const verb = cur.kind === 'move' ? 'Moved' : cur.kind === 'copy' ? 'Copied' : 'Finished';
  if (cur.state === 'complete') notify(`${verb} ${cur.paths.length} item${cur.paths.length === 1 ? '' : 's'}.`);
  else if (cur.error) notify(explain ? await explain(cur) : cur.error, true);
  await api.dismissOperation(cur.id);
  setTimeout(() => {
    ops = ops.filter((x) => x.id !== cur.id);
    opsListener(ops);
  }, 1500);
  return cur;
}

export function Overlays() {
  const [ask, setAsk] = useState<Ask | null>(null);
  const [shown, setShown] = useState<Note[]>([]);
  const [running, setRunning] = useState<api.FileOperation[]>([]);
  useEffect(() => {
    askListener = setAsk;
    noteListener = setShown;
    opsListener = setRunning;
  }, []);
  return (
    <>
      {ask && <AskDialog ask={ask} close={() => setAsk(null)} />}
      <div class="notes" role="status" aria-live="polite">
        {shown.map((n) => (
          <div key={n.id} class={n.error ? 'note error' : 'note'}>
            {n.text}
          </div>
        ))}
      </div>
      {running.length > 0 && (
        <div class="ops" aria-label="File operations">
          {running.map((o) => (
            <div key={o.id} class="op">
              <div class="op-title">
                {o.kind} {o.paths.length} item{o.paths.length === 1 ? '' : 's'} — {o.phase || o.state}
              </div>
              <progress max={Math.max(1, o.totalBytes)} value={o.state === 'complete' ? Math.max(1, o.totalBytes) : o.completedBytes} />
              {o.canCancel && o.state === 'running' && (
                <button type="button" class="link" onClick={() => api.dismissOperation(o.id)}>
                  Cancel
                </button>
              )}
            </div>
          ))}
        </div>
      )}
    </>
  );
}

function AskDialog({ ask, close }: { ask: Ask; close: () => void }) {
  const [value, setValue] = useState(ask.value ?? '');
  const input = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLFormElement>(null);
  useDialog(() => finish(null), box);
  // Before the dialog is painted, as useDialog's focus: on a busy page an effect after
  // the paint could move the selection under keys already typed into the name.
  useLayoutEffect(() => {
    if (input.current) {
      input.current.focus();
      const dot = ask.selectAll ? -1 : (ask.value ?? '').lastIndexOf('.');
      input.current.setSelectionRange(0, dot > 0 ? dot : (ask.value ?? '').length);
    } else button.current?.focus();
  }, []);
  const finish = (v: string | null) => {
    close();
    ask.resolve(v);
  };
  // What was typed is asked about before the screen is left; a dialog still open when
  // it is left is cancelled, since it would act on a screen no longer shown.
  useUnsaved(!!ask.label && value !== (ask.value ?? ''));
  useLeave(() => finish(null));
  return (
    <div class="backdrop" role="dialog" aria-modal="true" aria-label={ask.title} onClick={(e) => e.target === e.currentTarget && finish(null)}>
      <form
        ref={box}
        class="dialog"
        aria-label={ask.title}
        onSubmit={(e) => {
          e.preventDefault();
          finish(ask.label ? value : '');
        }}
      >
        <h2>{ask.title}</h2>
        {ask.label && (
          <label>
            {ask.label}
            <input ref={input} value={value} onInput={(e) => setValue(e.currentTarget.value)} />
          </label>
        )}
        <div class="actions">
          <button type="button" onClick={() => finish(null)}>
            Cancel
          </button>
          <button ref={button} type="submit" class={ask.danger ? 'danger' : 'primary'} disabled={!!ask.label && !value.trim()}>
            {ask.confirm}
          </button>
        </div>
      </form>
    </div>
  );
}

export function FileIcon({ dir, kind }: { dir?: boolean; kind?: string }) {
  return <span class={'icon ' + (dir ? 'icon-dir' : kind === 'text' ? 'icon-text' : 'icon-file')} aria-hidden="true" />;
}

// A thumbnail over the plain icon. The icon stays until the picture has loaded, and
// for good when there is none. Documents whose type paints its own thumbnails
// (`paint`) are asked for through fetch, so the answer that the browser should paint
// one (204) can be told from a missing picture; the painted picture is shown at once
// and stored on the server for the next listing. Callers key it by its address, so a
// new picture starts over from the icon.
export function Thumb({ src, dir, kind, paint }: { src?: string; dir?: boolean; kind?: string; paint?: { path: string; modified?: string } }) {
  const [state, setState] = useState<'wait' | 'shown' | 'none'>(src || paint ? 'wait' : 'none');
  const [local, setLocal] = useState('');
  const box = useRef<HTMLSpanElement>(null);
  // Asked for once the row scrolls into view, as the browser does for a lazy picture.
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    if (!paint || !box.current) return;
    const watch = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setSeen(true);
        watch.disconnect();
      }
    });
    watch.observe(box.current);
    return () => watch.disconnect();
  }, []);
  useEffect(() => {
    if (!paint || !seen) return;
    let live = true;
    let url = '';
    const show = (b: Blob | null) => {
      if (!live) return;
      if (!b) return setState('none');
      url = URL.createObjectURL(b);
      setLocal(url);
    };
    api
      .thumb(paint.path, paint.modified)
      .then((a) => (a === null ? null : 'picture' in a ? a.picture : paintThumb(paint.path, a.paint)))
      .then(show, () => live && setState('none'));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [seen]);
  const shown = paint ? local : src;
  return (
    <span ref={box} class={'thumb ' + state + (dir ? ' dir' : '')}>
      <FileIcon dir={dir} kind={kind} />
      {state !== 'none' && shown && <img src={shown} alt="" loading="lazy" decoding="async" onLoad={() => setState('shown')} onError={() => setState('none')} />}
    </span>
  );
}
