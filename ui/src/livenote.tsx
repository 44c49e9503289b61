// A note of a shared room edited live: the page joins the note's live session, sends each
// change as one splice (from the common prefix and suffix of the text before and after),
// and takes the merged body every answer carries. Changes of others arrive on the live
// stream; since a record may come late or not at all, a record only prompts a read of
// the live body. Others' cursors are shown by name. Save writes the live body to the file.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { connectEvents } from './events';
import { rebase, spliceOf } from './livesplice';
import { notify } from './widgets';

interface Presence {
  name: string;
  anchor: number;
  head: number;
}

export function LiveNote({ path, onLive }: { path: string; onLive: (on: boolean) => void }) {
  const [joined, setJoined] = useState(false);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [saved, setSaved] = useState('');
  const [others, setOthers] = useState<Record<string, Presence>>({});
  const box = useRef<HTMLTextAreaElement>(null);
  // What the server last said the body is, and whether a splice is on its way.
  const base = useRef('');
  const busy = useRef(false);
  const stale = useRef(false);
  // Counts splices; a read of the body that overlapped one may be older than its answer.
  const gen = useRef(0);
  const names = useRef(new Map<string, string>());
  const joinedRef = useRef(false);

  const current = () => box.current?.value ?? text;
  // Puts a body on screen, keeping the caret where it was relative to the text around it.
  const show = (body: string) => {
    const el = box.current;
    if (el && el.value !== body) {
      const at = el.selectionStart;
      const d = spliceOf(el.value, body);
      el.value = body;
      if (d && document.activeElement === el) {
        const moved = at <= d.index ? at : at >= d.index + d.del ? at - d.del + d.insert.length : d.index + d.insert.length;
        el.setSelectionRange(moved, moved);
      }
    }
    setText(body);
  };

  const refresh = async () => {
    if (busy.current) return void (stale.current = true);
    const started = gen.current;
    const r = await api.liveNoteBody(path);
    if (!r.ok) return setError(r.message);
    // Typing may have begun while the read was on its way; that edit goes first, and the
    // body is read again after it.
    if (busy.current || gen.current !== started || current() !== base.current) {
      stale.current = true;
      if (!busy.current) flush();
      return;
    }
    stale.current = false;
    base.current = r.value.body;
    show(r.value.body);
  };

  const flush = async () => {
    if (busy.current) return;
    // A splice names its place by index in the body as the server holds it when the
    // splice arrives, which others' changes may have moved since the last answer: the
    // body is read just before, and the edit laid onto it, to keep that gap short.
    if (spliceOf(base.current, current()) || stale.current) {
      stale.current = false;
      busy.current = true;
      gen.current++;
      const r = await api.liveNoteBody(path);
      busy.current = false;
      gen.current++;
      if (!r.ok) return setError(r.message);
      const from = base.current;
      base.current = r.value.body;
      show(rebase(from, r.value.body, spliceOf(from, current())));
    }
    const sent = current();
    const d = spliceOf(base.current, sent);
    if (!d) return;
    busy.current = true;
    gen.current++;
    const r = await api.liveNoteSplice(path, d.index, d.del, d.insert);
    busy.current = false;
    gen.current++;
    if (!r.ok) {
      setError(r.message);
      return;
    }
    setError('');
    base.current = r.value.body;
    const now = current();
    if (now === sent) show(r.value.body);
    else {
      // Typed on while the splice went: the newer typing is laid onto the merged body at
      // the place it was made.
      show(rebase(sent, r.value.body, spliceOf(sent, now)));
    }
    flush();
  };

  useEffect(() => {
    let left = false;
    (async () => {
      // Only a note of a shared room has a live session; others are not asked for one.
      const st = await api.roomsStatus();
      if (left || !st.ok) return;
      const rooms = (st.value.bindings ?? []).filter((b) => path.startsWith(`@${b.volumeId}/`) || (b.bind.startsWith('@') && path.startsWith(b.bind.replace(/\/+$/, '') + '/')));
      if (!rooms.length) return;
      for (const b of rooms) for (const p of b.participants ?? []) if (p.displayName) names.current.set(p.personKey, p.displayName);
      const j = await api.joinLiveNote(path);
      if (left) return;
      if (!j.ok) return setError(j.message);
      const r = await api.liveNoteBody(path);
      if (!r.ok) return setError(r.message);
      base.current = r.value.body;
      setSaved(r.value.body);
      joinedRef.current = true;
      onLive(true);
      setJoined(true);
      show(r.value.body);
    })();
    const stop = connectEvents(
      (name, data) => {
        if (name !== 'livedoc') return;
        const e = data as { type: string; projectPath?: string; personKey?: string; anchor?: number; head?: number };
        if (e.projectPath && e.projectPath !== path) return;
        if (e.type === 'sync') refresh();
        if ((e.type === 'cursor' || e.type === 'selection') && e.personKey) {
          const key = e.personKey;
          const who = names.current.get(key) ?? key.slice(0, 8);
          setOthers((o) => ({ ...o, [key]: { name: who, anchor: e.anchor ?? 0, head: e.head ?? 0 } }));
        }
      },
      () => {},
    );
    // The stream drops records when a page falls behind; the body is read now and then
    // as well, so a missed change still arrives.
    const poll = setInterval(() => !left && joinedRef.current && refresh(), 1500);
    return () => {
      const wasJoined = !left && joinedRef.current;
      left = true;
      clearInterval(poll);
      stop();
      if (wasJoined) api.leaveLiveNote(path);
      onLive(false);
    };
  }, [path]);

  const moved = () => {
    const el = box.current;
    if (el && joined) api.liveNoteCursor(path, el.selectionStart, el.selectionEnd);
  };
  const save = async () => {
    await flush();
    const r = await api.commitNote(path);
    if (!r.ok) return notify(r.message, true);
    setSaved(base.current);
    notify('Saved to the file.');
  };

  if (!joined)
    return error ? (
      <p class="meta live-off">
        Live editing: {error}
      </p>
    ) : null;
  const unsaved = text !== saved;
  return (
    <div class="live-note" aria-label="Live note">
      <div class="toolbar">
        <strong>Editing live with the room</strong>
        <span class={unsaved ? 'meta unsaved' : 'meta'}>{unsaved ? 'Unsaved: the file still holds the last saved text' : 'Saved'}</span>
        <span class="grow" />
        <button type="button" class="primary" disabled={!unsaved} onClick={save}>
          Save to file
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <textarea
        ref={box}
        aria-label="Live note text"
        class="live-text"
        defaultValue={text}
        onInput={() => {
          setText(current());
          flush();
        }}
        onSelect={moved}
        onKeyUp={moved}
        onClick={moved}
      />
      <ul class="live-presence" aria-label="Others here">
        {Object.entries(others).map(([k, p]) => (
          <li key={k}>
            {p.name}: {p.anchor === p.head ? `cursor at ${p.head}` : `selecting ${Math.min(p.anchor, p.head)}–${Math.max(p.anchor, p.head)}`}
          </li>
        ))}
      </ul>
    </div>
  );
}
