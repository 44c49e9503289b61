// Convert on a file's page: the formats the server can make of the file, the choices
// its conversion takes (the longest edge of a picture or a video, the page and the
// resolution of a PDF), the new file's name beside the original, and the new file
// opened once it is written. A refusal is shown in the server's words, in the dialog,
// so the user can pick another name or format and try again.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { baseName, joinPath, parentOf, routeHash } from './paths';
import { notify, useDialog } from './widgets';

// The button, shown only when the file can become something else.
export function ConvertAction({ path }: { path: string }) {
  const [targets, setTargets] = useState<api.ConvertTarget[]>([]);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let current = true;
    api.convertTargets(path).then((r) => current && setTargets(r.ok ? r.value ?? [] : []));
    return () => {
      current = false;
    };
  }, [path]);
  if (!targets.length) return null;
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Convert…
      </button>
      {open && <ConvertDialog path={path} targets={targets} close={() => setOpen(false)} />}
    </>
  );
}

const stem = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};
const label = (t: api.ConvertTarget) => `${t.format.toUpperCase()} (${t.ext})`;
// Whole numbers typed by the user; empty leaves the choice to the converter.
const count = (s: string) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : 0);

function ConvertDialog({ path, targets, close }: { path: string; targets: api.ConvertTarget[]; close: () => void }) {
  const source = baseName(path);
  const [index, setIndex] = useState(0);
  const target = targets[index];
  const [name, setName] = useState(stem(source) + target.ext);
  // The name follows the format until the user types one of their own.
  const [named, setNamed] = useState(false);
  const [edge, setEdge] = useState('');
  const [page, setPage] = useState('');
  const [dpi, setDpi] = useState('');
  const [error, setError] = useState('');
  const [running, setRunning] = useState<AbortController | null>(null);
  const box = useRef<HTMLFormElement>(null);
  const stop = () => {
    running?.abort();
    close();
  };
  useDialog(stop, box);

  const pdf = /\.pdf$/i.test(source);
  const picture = target.type.startsWith('image/') || target.format === 'webm';
  const pages = target.pages ?? 0;
  const choose = (i: number) => {
    setIndex(i);
    if (!named) setName(stem(source) + targets[i].ext);
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    const wanted = name.trim();
    if (!wanted) return;
    setError('');
    const ctl = new AbortController();
    setRunning(ctl);
    const r = await api.convert(
      { src: path, dest: joinPath(parentOf(path), wanted), maxEdge: picture ? count(edge) : 0, page: pdf ? count(page) : 0, dpi: pdf ? count(dpi) : 0 },
      ctl.signal,
    );
    if (ctl.signal.aborted) return;
    setRunning(null);
    if (!r.ok) return setError(r.message);
    const made = r.value;
    const size = made.width && made.height ? ` (${made.width} × ${made.height})` : '';
    notify(`Converted to ${baseName(made.path)}${size}.`);
    close();
    location.hash = routeHash({ view: 'file', path: made.path });
  };

  return (
    <div class="backdrop" role="dialog" aria-modal="true" aria-label={`Convert ${source}`} onClick={(e) => e.target === e.currentTarget && stop()}>
      <form ref={box} class="dialog convert" aria-label={`Convert ${source}`} onSubmit={submit}>
        <h2>Convert {source}</h2>
        <label>
          Format
          <select value={String(index)} disabled={!!running} onChange={(e) => choose(Number(e.currentTarget.value))}>
            {targets.map((t, i) => (
              <option key={t.format + t.ext} value={String(i)}>
                {label(t)}
              </option>
            ))}
          </select>
        </label>
        <p class="meta">
          {target.lossy ? 'Loses quality' : 'Keeps the quality'}
          {target.note ? `: ${target.note}.` : '.'}
        </p>
        <label>
          New file name
          <input
            value={name}
            disabled={!!running}
            onInput={(e) => {
              setName(e.currentTarget.value);
              setNamed(true);
            }}
          />
        </label>
        {picture && (
          <label>
            Longest edge in pixels
            <input inputMode="numeric" placeholder="as the original" value={edge} disabled={!!running} onInput={(e) => setEdge(e.currentTarget.value)} />
          </label>
        )}
        {pdf && pages > 1 && (
          <label>
            Page (1 to {pages})
            <input type="number" min={1} max={pages} placeholder="1" value={page} disabled={!!running} onInput={(e) => setPage(e.currentTarget.value)} />
          </label>
        )}
        {pdf && (
          <label>
            Resolution in dots per inch
            <input inputMode="numeric" placeholder="96" value={dpi} disabled={!!running} onInput={(e) => setDpi(e.currentTarget.value)} />
          </label>
        )}
        {running && (
          <div class="converting" role="status">
            Converting to {label(target)}…
            <progress aria-label="Conversion progress" />
          </div>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={stop}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={!!running || !name.trim()}>
            Convert
          </button>
        </div>
      </form>
    </div>
  );
}
