// Research catalogues: the list with provider, scope and run state; a catalogue made
// over a folder with an extractor (the included text extractor first); its run
// started, paused, resumed and cancelled with its progress read while it runs; its
// items browsed and searched page by page; and research search across catalogues,
// each hit's source status said in words.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { routeHash, splitPath, volumePath } from './paths';

interface Extractor {
  plugin_id: string;
  contribution_id: string;
  title: string;
}

interface Summary {
  id: string;
  provider_id: string;
  scopes: Record<string, string[]> | null;
  enabled: boolean;
  active_run?: string;
  provider?: Extractor;
  available: boolean;
}

interface RunStatus {
  id: string;
  phase: string;
  state: string;
  eligible: number;
  processed: number;
  unchanged: number;
  indexed_items: number;
  failed: number;
  current_source?: string;
  recent_errors: string[];
}

interface Hit {
  catalog_id: string;
  volume: string;
  path: string;
  source_status: string;
  locator: string;
  title: string;
  kind: string;
  source_title?: string;
}

interface Page {
  items: Hit[] | null;
  next_cursor?: string;
}

const included = 'zar.catalog.text';
const extractorId = (e: Extractor) => `${e.plugin_id}/${e.contribution_id}`;
const live = (s: RunStatus | null) => s !== null && (s.state === 'running' || s.state === 'paused');

// What a hit's source status means to the reader.
const statusWords: Record<string, string> = {
  indexed: '',
  stale: 'Stale: the file or its extractor changed since it was indexed; a new run brings it up to date.',
  unavailable: 'Unavailable: the volume that holds the file is offline or not scanned yet.',
  'provider-unavailable': 'Extractor unavailable: the plugin that indexed this catalogue is not enabled.',
  processing: 'Being indexed.',
};

function scopeText(s: Summary): string {
  const scopes = s.scopes ?? {};
  const keys = Object.keys(scopes);
  if (keys.length === 0) return 'the whole home volume';
  return keys.map((k) => (scopes[k].length ? scopes[k].join(', ') : `the whole ${k} volume`)).join('; ');
}

function hitPath(h: Hit): string {
  return h.path.startsWith('@') ? h.path : `@${h.volume}/${h.path.replace(/^\/+/, '')}`;
}

export function Catalogs({ q, canWrite, canScan }: { q: string; canWrite: boolean; canScan: boolean }) {
  const [list, setList] = useState<Summary[] | null>(null);
  const [runs, setRuns] = useState<Record<string, RunStatus | null>>({});
  const [extractors, setExtractors] = useState<Extractor[]>([]);
  const [open, setOpen] = useState('');
  const [message, setMessage] = useState('');

  const load = async () => {
    const r = await api.getJSON<Summary[]>('/api/v1/catalogs');
    if (!r.ok) return setMessage(r.message);
    setList(r.value ?? []);
    const states: Record<string, RunStatus | null> = {};
    for (const c of r.value ?? []) {
      const s = await api.getJSON<RunStatus>(`/api/v1/catalogs/${encodeURIComponent(c.id)}/runs`);
      states[c.id] = s.ok ? s.value : null;
    }
    setRuns(states);
  };
  useEffect(() => {
    load();
    api.getJSON<Extractor[]>('/api/v1/catalogs/providers').then((r) => {
      if (!r.ok) return;
      // The included extractor comes first; the others keep the server's order.
      const all = r.value ?? [];
      setExtractors([...all.filter((e) => e.plugin_id === included), ...all.filter((e) => e.plugin_id !== included)]);
    });
  }, []);
  // While a run is live its progress is read twice a second, and otherwise every few
  // seconds: the server starts runs of its own (a catalogue whose extractor comes back is
  // begun again), which a screen that stopped reading would show as still cancelled.
  useEffect(() => {
    const t = setTimeout(load, Object.values(runs).some(live) ? 500 : 3000);
    return () => clearTimeout(t);
  }, [runs]);

  const control = async (id: string, action: 'start' | 'pause' | 'resume' | 'cancel') => {
    const url = `/api/v1/catalogs/${encodeURIComponent(id)}/runs` + (action === 'start' ? '' : '/' + action);
    const r = await api.sendJSON('POST', url, {});
    setMessage(r.ok ? '' : `The run could not ${action === 'start' ? 'start' : action}: ${r.message}`);
    load();
  };

  return (
    <section class="catalogs" aria-label="Research catalogues">
      <h1>Research catalogues</h1>
      {message && (
        <p class="error" role="alert">
          {message}
        </p>
      )}
      {list && list.length === 0 && <p class="meta">No catalogues yet.</p>}
      {list && list.length > 0 && (
        <div class="wide-table">
          <table>
            <thead>
              <tr>
                <th>Catalogue</th>
                <th>Extractor</th>
                <th>Scope</th>
                <th>Run</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.map((c) => {
                const s = runs[c.id] ?? null;
                return (
                  <tr key={c.id} aria-label={`Catalogue ${c.id}`}>
                    <td>
                      <button type="button" class="link" onClick={() => setOpen(c.id)}>
                        {c.id}
                      </button>
                    </td>
                    <td>
                      {c.provider?.title || c.provider_id}
                      {!c.available && <div class="error">not enabled</div>}
                    </td>
                    <td>{scopeText(c)}</td>
                    <td aria-label="Run state">{s ? runText(s) : 'never run'}</td>
                    <td>
                      {canScan && !live(s) && (
                        <button type="button" onClick={() => control(c.id, 'start')}>
                          Start run
                        </button>
                      )}
                      {canScan && s?.state === 'running' && (
                        <button type="button" onClick={() => control(c.id, 'pause')}>
                          Pause
                        </button>
                      )}
                      {canScan && s?.state === 'paused' && (
                        <button type="button" onClick={() => control(c.id, 'resume')}>
                          Resume
                        </button>
                      )}
                      {canScan && live(s) && (
                        <button type="button" onClick={() => control(c.id, 'cancel')}>
                          Cancel
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {canWrite && <Configure extractors={extractors} saved={load} />}
      {open && <Items key={open} id={open} />}
      {list && <Research key={q} initial={q} catalogs={list.map((c) => c.id)} />}
    </section>
  );
}

function runText(s: RunStatus): string {
  const counts = `${s.processed} of ${s.eligible} files, ${s.indexed_items} items, ${s.failed} failed`;
  if (s.state === 'complete') return `complete: ${counts}`;
  if (s.state === 'cancelled') return `cancelled: ${counts}`;
  return `${s.state} (${s.phase}): ${counts}${s.current_source ? `, reading ${s.current_source}` : ''}`;
}

function Configure({ extractors, saved }: { extractors: Extractor[]; saved: () => void }) {
  const [id, setId] = useState('');
  const [provider, setProvider] = useState('');
  const [folder, setFolder] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    if (!provider && extractors.length) setProvider(extractorId(extractors[0]));
  }, [extractors]);
  const save = async (e: Event) => {
    e.preventDefault();
    const f = folder.trim().replace(/^\/+|\/+$/g, '');
    // A scope is keyed by its folder's volume; a volume named alone is the whole volume.
    const { volume, parts } = splitPath(f);
    const scopes = { [volume]: parts.length ? [volumePath(f)] : [] };
    const r = await api.sendJSON('PUT', `/api/v1/catalogs/${encodeURIComponent(id.trim())}`, { provider_id: provider, scopes, enabled: true });
    if (!r.ok) return setError(r.message);
    setError('');
    setId('');
    setFolder('');
    saved();
  };
  return (
    <form class="catalog-form" aria-label="New catalogue" onSubmit={save}>
      <h2>New catalogue</h2>
      <label>
        Name <input value={id} onInput={(e) => setId(e.currentTarget.value)} />
      </label>
      <label>
        Extractor{' '}
        <select value={provider} onChange={(e) => setProvider(e.currentTarget.value)}>
          {extractors.map((x) => (
            <option key={extractorId(x)} value={extractorId(x)}>
              {x.title}
            </option>
          ))}
        </select>
      </label>
      <label>
        Folder <input value={folder} placeholder="the whole home volume, or @volume/folder" onInput={(e) => setFolder(e.currentTarget.value)} />
      </label>
      {extractors.length === 0 && <p class="meta">No catalogue extractor is enabled; enable a plugin that offers one.</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" class="primary" disabled={!id.trim() || !provider}>
        Save catalogue
      </button>
    </form>
  );
}

// Words of the query marked in a title.
function Marked({ text, q }: { text: string; q: string }) {
  const words = q
    .split(/\s+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter((w) => w.length > 1);
  if (!words.length) return <>{text}</>;
  const re = new RegExp(`(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'giu');
  return (
    <>
      {text.split(re).map((part, i) => (i % 2 ? <mark key={i}>{part}</mark> : part))}
    </>
  );
}

function Hits({ page, q, more }: { page: Hit[]; q: string; more?: () => void }) {
  return (
    <>
      <ul class="hits">
        {page.map((h) => (
          <li key={h.catalog_id + h.path + h.locator}>
            <a href={routeHash({ view: 'file', path: hitPath(h) })}>
              <Marked text={h.title || h.path} q={q} />
            </a>{' '}
            <span class="meta">
              {h.kind} in {h.source_title || h.path} ({h.catalog_id})
            </span>
            {statusWords[h.source_status] !== '' && <div class="meta">{statusWords[h.source_status] ?? `Status: ${h.source_status}`}</div>}
          </li>
        ))}
      </ul>
      {more && (
        <button type="button" onClick={more}>
          More results
        </button>
      )}
    </>
  );
}

function usePaged(url: (cursor: string) => string) {
  const [items, setItems] = useState<Hit[] | null>(null);
  const [next, setNext] = useState('');
  const [error, setError] = useState('');
  const fetchPage = async (cursor: string) => {
    const r = await api.getJSON<Page>(url(cursor));
    if (!r.ok) return setError(r.message);
    setError('');
    setItems((old) => [...(cursor ? (old ?? []) : []), ...(r.value.items ?? [])]);
    setNext(r.value.next_cursor ?? '');
  };
  return { items, next, error, fetchPage };
}

function Items({ id }: { id: string }) {
  const [q, setQ] = useState('');
  const [asked, setAsked] = useState('');
  const base = `/api/v1/catalogs/${encodeURIComponent(id)}`;
  const paged = usePaged((cursor) => {
    const p = new URLSearchParams({ limit: '20' });
    if (cursor) p.set('cursor', cursor);
    if (asked) p.set('q', asked);
    return `${base}/${asked ? 'search' : 'browse'}?${p}`;
  });
  useEffect(() => {
    paged.fetchPage('');
  }, [asked]);
  return (
    <section class="catalog-items" aria-label={`Items of ${id}`}>
      <h2>Items of {id}</h2>
      <form
        role="search"
        aria-label={`Search ${id}`}
        onSubmit={(e) => {
          e.preventDefault();
          // The same query again reads the catalogue afresh.
          if (q.trim() === asked) paged.fetchPage('');
          else setAsked(q.trim());
        }}
      >
        <input type="search" aria-label="Search this catalogue" value={q} onInput={(e) => setQ(e.currentTarget.value)} />
        <button type="submit">Search</button>
      </form>
      {paged.error && (
        <p class="error" role="alert">
          {paged.error}
        </p>
      )}
      {paged.items && paged.items.length === 0 && <p class="meta">{asked ? 'Nothing found.' : 'No items yet; run the catalogue.'}</p>}
      {paged.items && <Hits page={paged.items} q={asked} more={paged.next ? () => paged.fetchPage(paged.next) : undefined} />}
    </section>
  );
}

function Research({ initial, catalogs }: { initial: string; catalogs: string[] }) {
  const [q, setQ] = useState(initial);
  const [asked, setAsked] = useState<string | null>(initial || null);
  const paged = usePaged((cursor) => {
    const p = new URLSearchParams({ q: asked ?? '', catalogs: catalogs.join(','), limit: '20' });
    if (cursor) p.set('cursor', cursor);
    return `/api/v1/research/search?${p}`;
  });
  useEffect(() => {
    if (asked !== null) paged.fetchPage('');
  }, [asked]);
  return (
    <section class="research" aria-label="Research search">
      <h2>Research search</h2>
      <form
        role="search"
        aria-label="Research search across catalogues"
        onSubmit={(e) => {
          e.preventDefault();
          if (q.trim() === asked) paged.fetchPage('');
          else setAsked(q.trim());
        }}
      >
        <input type="search" aria-label="Search every catalogue" value={q} onInput={(e) => setQ(e.currentTarget.value)} />
        <button type="submit">Search all</button>
      </form>
      {paged.error && (
        <p class="error" role="alert">
          {paged.error}
        </p>
      )}
      {paged.items && paged.items.length === 0 && <p class="meta">Nothing found.</p>}
      {paged.items && <Hits page={paged.items} q={asked ?? ''} more={paged.next ? () => paged.fetchPage(paged.next) : undefined} />}
    </section>
  );
}
