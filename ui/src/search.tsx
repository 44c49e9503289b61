// Search hits with their snippets, one page of 100 at a time, and the help on the
// query syntax that the search box offers.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { formatSize, formatTime, pageSize, parentOf, routeHash, type FileRecord } from './paths';
import { FileIcon, useDialog } from './widgets';

export function SearchHelp({ close }: { close: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialog(close, box);
  return (
    <div ref={box} class="popover" role="dialog" aria-label="Search help">
      <h2>Search</h2>
      <dl>
        <dt>report draft</dt>
        <dd>files whose name, path or text holds these words</dd>
        <dt>type:md</dt>
        <dd>only this file type (also ext:md)</dd>
        <dt>size:10KB..2MB</dt>
        <dd>size range in B, KB, MB or GB; either end may be left out</dd>
        <dt>modified:2026-01-01..2026-03-31</dt>
        <dd>changed between these days; either end may be left out</dd>
      </dl>
      <button type="button" onClick={close}>
        Close
      </button>
    </div>
  );
}

// Files whose text is markup: their snippets are cut from the raw text and can begin or
// end inside a tag.
const markup = /\.(html?|xhtml|xml|svg)$/i;

// The text a person reads in a markup snippet: the tag cut at either end dropped, the
// tags dropped, the entities decoded. The parser builds an inert document, so nothing
// in the snippet runs or loads.
function snippetText(f: FileRecord): string {
  const raw = f.snippet ?? '';
  if (!markup.test(f.name) && !/(html|xml)/.test(f.mime ?? '')) return raw.trim();
  const ell = '\u2026';
  const head = raw.startsWith(ell) ? ell : '';
  const tail = raw.endsWith(ell) ? ell : '';
  const body = raw.slice(head.length, raw.length - tail.length);
  const cut = body.replace(/^[^<]*?>/, ' ').replace(/<[^>]*$/, ' ');
  const doc = new DOMParser().parseFromString(`<body>${cut}</body>`, 'text/html');
  for (const el of doc.body.querySelectorAll('script, style')) el.remove();
  const text = (doc.body.textContent ?? '').replace(/\s+/g, ' ').trim();
  return text ? head + text + tail : '';
}

// The plain words of a query, without its operators (type:, size:, modified: ...).
function queryWords(q: string): string[] {
  return q
    .split(/\s+/)
    .filter((w) => w && !/^[a-z]+:/i.test(w))
    .map((w) => w.replace(/^[-"(]+|[")*]+$/g, ''))
    .filter((w) => /[\p{L}\p{N}]/u.test(w));
}

const fold = (s: string) => s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

// The snippet with every word of the query marked, as the search matched it: whole
// words, whatever their case and accents.
function Snippet({ text, words }: { text: string; words: string[] }) {
  const wanted = new Set(words.map(fold));
  const parts = text.split(/([\p{L}\p{N}]+)/u);
  return <p class="snippet">{parts.map((p, i) => (i % 2 === 1 && wanted.has(fold(p)) ? <mark key={i}>{p}</mark> : p))}</p>;
}

export function SearchResults({ q, offset, sort, order, live }: { q: string; offset: number; sort: string; order: string; live: number }) {
  const [result, setResult] = useState<api.Listing | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The order the hits on screen came in, which the summary names until a new order's hits arrive.
  const [shownOrder, setShownOrder] = useState({ sort, order });
  // Only the newest search may fill the list; an older one can answer last.
  const latest = useRef(0);
  const load = async () => {
    const seq = ++latest.current;
    setBusy(true);
    const r = await api.search(q, offset, sort, order);
    if (seq !== latest.current) return;
    setBusy(false);
    if (r.ok) {
      setResult(r.value);
      setShownOrder({ sort, order });
      setError('');
    } else {
      setResult(null);
      setError(r.message);
    }
  };
  useEffect(() => {
    load();
  }, [q, offset, sort, order]);
  useEffect(() => {
    if (live > 0) load();
  }, [live]);

  const files = result?.files ?? [];
  const words = queryWords(q);
  const total = result?.totalFiles ?? files.length;
  const page = (o: number) => (location.hash = routeHash({ view: 'search', q, offset: o, sort, order }));
  // A new order starts at the first page, as a listing's does.
  const reorder = (next: { sort?: string; order?: string }) => (location.hash = routeHash({ view: 'search', q, offset: 0, sort, order, ...next }));
  const sortWord = ({ modified: 'modification time', size: 'size' } as Record<string, string>)[shownOrder.sort] ?? 'name';
  return (
    <section class="search">
      <h1 class="title">{q.trim() ? `Results for “${q}”` : 'Search'}</h1>
      {error && <p class="error" role="alert">{error}</p>}
      {!error && result && (
        <p class="meta">{total === 0 ? (q.trim() ? 'No files match.' : 'Type words into the search box.') : `${total} file${total === 1 ? '' : 's'} · sorted by ${sortWord}${shownOrder.order === 'desc' ? ', descending' : ''}`}</p>
      )}
      {!error && total > 0 && (
        <div class="toolbar">
          <span class="grow" />
          <label class="sort">
            Sort
            <select value={sort || 'name'} onChange={(e) => reorder({ sort: e.currentTarget.value === 'name' ? '' : e.currentTarget.value })}>
              <option value="name">Name</option>
              <option value="modified">Modified</option>
              <option value="size">Size</option>
            </select>
          </label>
          <button type="button" title="Reverse the order" aria-label={order === 'desc' ? 'Descending' : 'Ascending'} onClick={() => reorder({ order: order === 'desc' ? '' : 'desc' })}>
            {order === 'desc' ? '↓' : '↑'}
          </button>
        </div>
      )}
      {busy && !result && <p class="meta">Searching…</p>}
      <ol class="hits">
        {files.map((f) => (
          <li key={f.path} class="hit">
            <FileIcon kind={f.kind} />
            <div>
              <a class="name" href={routeHash({ view: 'file', path: f.path })}>
                {f.name}
              </a>
              <div class="meta">
                <a href={routeHash({ view: 'browse', path: parentOf(f.path), offset: 0, sort: '', order: '' })}>{parentOf(f.path)}</a> · {formatSize(f.size)} ·{' '}
                {formatTime(f.modified)}
              </div>
              {f.snippet && snippetText(f) && <Snippet text={snippetText(f)} words={words} />}
            </div>
          </li>
        ))}
      </ol>
      {(offset > 0 || result?.truncated || total > offset + files.length) && (
        <div class="pager">
          <button type="button" disabled={offset === 0} onClick={() => page(Math.max(0, offset - pageSize))}>
            Previous
          </button>
          <span>
            {offset + 1}–{offset + files.length} of {total}
          </span>
          <button type="button" disabled={offset + files.length >= total} onClick={() => page(offset + pageSize)}>
            Next
          </button>
        </div>
      )}
    </section>
  );
}
