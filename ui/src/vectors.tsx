// The vectors workshop of the built-in vectors plugin, and meaning search from the main
// search box. Everything goes through the plugin's actions, so the plugin's grants and
// the user's rights are checked by the server as for any other client; the build and
// the model download are followed by their status actions while they run.
import { useEffect, useState } from 'preact/hooks';
import { getJSON } from './api';
import { formatSize, routeHash, volumePath } from './paths';
import { ProblemBox } from './problembox';
import { problemOf, type Problem } from './pluginapi';
import { vectorOp } from './vectorops';
import { IndexInsight } from './vectorinsight';

interface IndexMeta {
  id: string;
  name: string;
  rootRel: string;
  model: string;
  dim: number;
  builtAt?: string;
  stale?: boolean;
}
interface BuildStatus {
  building: boolean;
  id?: string;
  phase?: string;
  files: number;
  total: number;
  embedded: number;
  error?: string;
}
interface ModelInfo {
  name: string;
  dim: number;
  kind?: string;
  source: string;
  license?: string;
  present: boolean;
  download: boolean;
  bytes?: number;
}
interface ModelStatus {
  downloading: boolean;
  name?: string;
  bytes: number;
  total: number;
  error?: string;
}
interface Hit {
  path: string;
  text?: string;
  distance?: number;
}

const fileLink = (path: string) => routeHash({ view: 'file', path: volumePath(path) });

function HitList({ hits, label, similar }: { hits: Hit[]; label: string; similar?: (path: string) => void }) {
  if (hits.length === 0) return <p class="note">Nothing similar was found.</p>;
  return (
    <ul class="vector-hits" aria-label={label}>
      {hits.map((h, i) => (
        <li key={h.path + i}>
          <a href={fileLink(h.path)}>{h.path}</a>
          {h.distance !== undefined && <span class="meta"> distance {h.distance.toFixed(3)}</span>}
          {h.text && <div class="snippet">{h.text}</div>}
          {similar && (
            <button type="button" class="link" onClick={() => similar(h.path)}>
              Similar files
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function progress(done: number, total: number) {
  return total > 0 ? <progress max={total} value={done} aria-label="Progress" /> : null;
}

export function Workshop({ title, canManage, canWrite }: { title: string; canManage: boolean; canWrite: boolean }) {
  const [indexes, setIndexes] = useState<IndexMeta[] | null>(null);
  const [status, setStatus] = useState<BuildStatus | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [download, setDownload] = useState<ModelStatus | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [form, setForm] = useState({ folder: '', name: '', model: '' });
  const [selected, setSelected] = useState('');
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [similar, setSimilar] = useState<{ path: string; hits: Hit[] } | null>(null);
  const [addName, setAddName] = useState('');

  const run = async <T,>(action: string, input: Record<string, unknown> = {}): Promise<T | null> => {
    const r = await vectorOp<T>(action, input);
    if (!r.ok) {
      setProblem(r.problem);
      return null;
    }
    setProblem(null);
    return r.value;
  };
  const load = async () => {
    // The status is read before the list (the calls go in order): a build that ends in
    // between then shows as built rather than as never built with nothing running.
    const [st, list, ms, ds] = await Promise.all([
      vectorOp<BuildStatus>('status'),
      vectorOp<{ indexes: IndexMeta[] }>('list', { limit: 100 }),
      vectorOp<ModelInfo[]>('models'),
      vectorOp<ModelStatus>('model-status'),
    ]);
    if (!list.ok) return setProblem(list.problem);
    setIndexes(list.value.indexes ?? []);
    if (st.ok) setStatus(st.value);
    if (ms.ok) setModels(ms.value ?? []);
    if (ds.ok) setDownload(ds.value);
    if (ms.ok && !form.model && ms.value?.length) setForm((f) => ({ ...f, model: (ms.value.find((m) => m.present) ?? ms.value[0]).name }));
  };
  useEffect(() => {
    load();
  }, []);
  // A build or a download is followed while it runs; the list is read again once it ends.
  const busy = !!status?.building || !!download?.downloading;
  useEffect(() => {
    if (!busy) return;
    const t = setInterval(async () => {
      const [st, ds] = await Promise.all([vectorOp<BuildStatus>('status'), vectorOp<ModelStatus>('model-status')]);
      if (st.ok) setStatus(st.value);
      if (ds.ok) setDownload(ds.value);
      if ((!st.ok || !st.value.building) && (!ds.ok || !ds.value.downloading)) load();
    }, 500);
    return () => clearInterval(t);
  }, [busy]);

  const create = async (e: Event) => {
    e.preventDefault();
    const made = await run<IndexMeta>('create', { folder: form.folder.trim(), name: form.name.trim(), model: form.model });
    if (made) {
      setSelected(made.id);
      setForm((f) => ({ ...f, folder: '', name: '' }));
    }
    load();
  };
  const act = async (action: string, input: Record<string, unknown>) => {
    const st = await run<BuildStatus>(action, input);
    if (st && 'building' in st) setStatus(st);
    load();
  };
  const search = async (e: Event) => {
    e.preventDefault();
    setSimilar(null);
    const found = await run<{ hits: Hit[] }>('search', { id: selected, query: query.trim() });
    setHits(found ? found.hits ?? [] : null);
  };
  const showSimilar = async (path: string) => {
    const found = await run<Hit[]>('similar', { id: selected, path });
    if (found) setSimilar({ path, hits: found ?? [] });
  };
  const addModel = async (e: Event) => {
    e.preventDefault();
    const st = await run<ModelStatus>('model-add', { name: addName.trim() });
    if (st) {
      setDownload(st);
      setAddName('');
    }
    load();
  };

  if (indexes === null) return <ProblemBox problem={problem} />;
  const current = indexes.find((i) => i.id === selected);
  return (
    <section class="workshop">
      <h1>{title}</h1>
      <ProblemBox problem={problem} />
      {status?.building && (
        <div class="build-status" role="status" aria-label="Build status">
          Building {status.id}: {status.phase ?? 'starting'}, {status.files} of {status.total} files {progress(status.files, status.total)}
          {canManage && (
            <button type="button" onClick={() => act('stop', { id: status.id })}>
              Stop
            </button>
          )}
        </div>
      )}
      {!status?.building && status?.error && (
        <p class="note" role="status" aria-label="Build status">
          The last build of {status.id} ended: {status.error}
        </p>
      )}

      <h2>Indexes</h2>
      {indexes.length === 0 ? (
        <p class="note">No vector indexes yet. Create one for a folder below.</p>
      ) : (
        <div class="table-wrap">
        <table class="listing" aria-label="Vector indexes">
          <thead>
            <tr>
              <th>Index</th>
              <th>Folder</th>
              <th>Model</th>
              <th>State</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {indexes.map((i) => (
              <tr key={i.id} aria-label={i.name || i.id} class={i.id === selected ? 'current' : ''}>
                <td>
                  <button type="button" class="link" aria-pressed={i.id === selected} onClick={() => setSelected(i.id)}>
                    {i.name || i.id}
                  </button>
                </td>
                <td>{i.rootRel || 'Home'}</td>
                <td>{i.model}</td>
                <td>{status?.building && status.id === i.id ? 'building' : i.builtAt ? (i.stale ? 'built, out of date' : 'built') : 'not built'}</td>
                <td class="row-actions">
                  {canManage && (
                    <>
                      <button type="button" disabled={status?.building} onClick={() => act('build', { id: i.id })}>
                        Build
                      </button>
                      <button type="button" onClick={() => act('delete', { id: i.id }).then(() => selected === i.id && setSelected(''))}>
                        Delete
                      </button>
                    </>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      )}
      {canManage && (
        <form class="vector-create" aria-label="New index" onSubmit={create}>
          <label>
            Folder
            <input value={form.folder} placeholder="docs" onInput={(e) => setForm({ ...form, folder: e.currentTarget.value })} />
          </label>
          <label>
            Name
            <input value={form.name} onInput={(e) => setForm({ ...form, name: e.currentTarget.value })} />
          </label>
          <label>
            Model
            <select value={form.model} onChange={(e) => setForm({ ...form, model: e.currentTarget.value })}>
              {models.map((m) => (
                <option key={m.name} value={m.name}>
                  {m.name}
                  {m.present ? '' : ' (to download)'}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" class="primary" disabled={!form.folder.trim()}>
            Create and build
          </button>
        </form>
      )}

      {current && (
        <>
          <h2>Search {current.name || current.id} by meaning</h2>
          <form class="vector-search" role="search" aria-label="Index search by meaning" onSubmit={search}>
            <input type="search" aria-label="Meaning" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
            <button type="submit" disabled={!query.trim()}>
              Search
            </button>
          </form>
          {hits && !similar && <HitList hits={hits} label="Meaning hits" similar={showSimilar} />}
          {similar && (
            <>
              <h3>Files similar to {similar.path}</h3>
              <HitList hits={similar.hits} label="Similar files" />
              <button type="button" class="link" onClick={() => setSimilar(null)}>
                Back to the hits
              </button>
            </>
          )}
          {current.builtAt && <IndexInsight id={current.id} canManage={canManage} canWrite={canWrite} />}
        </>
      )}

      <h2>Models</h2>
      <div class="table-wrap">
      <table class="listing" aria-label="Models">
        <thead>
          <tr>
            <th>Model</th>
            <th>Kind</th>
            <th>Source</th>
            <th>State</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {models.map((m) => (
            <tr key={m.name} aria-label={m.name}>
              <td>{m.name}</td>
              <td>{m.kind || 'static-text'}</td>
              <td>{m.source}</td>
              <td>{m.present ? 'present' : m.download ? `to download${m.bytes ? ` (${formatSize(m.bytes)})` : ''}` : 'missing'}</td>
              <td class="row-actions">
                {canManage && !m.present && m.download && (
                  <button type="button" disabled={download?.downloading} onClick={() => run<ModelStatus>('model-add', { name: m.name }).then((s) => (s && setDownload(s), load()))}>
                    Download
                  </button>
                )}
                {canManage && m.present && m.source === 'disk' && (
                  <button type="button" onClick={() => run('model-remove', { name: m.name }).then(load)}>
                    Remove
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      </div>
      {download?.downloading && (
        <p role="status" aria-label="Download status">
          Downloading {download.name}: {formatSize(download.bytes)}
          {download.total > 0 ? ` of ${formatSize(download.total)}` : ''} {progress(download.bytes, download.total)}
        </p>
      )}
      {!download?.downloading && download?.error && (
        <p class="note" role="status" aria-label="Download status">
          The download of {download.name} failed: {download.error}
        </p>
      )}
      {canManage && (
        <form class="vector-create" aria-label="Add a model" onSubmit={addModel}>
          <label>
            Model name
            <input value={addName} onInput={(e) => setAddName(e.currentTarget.value)} />
          </label>
          <button type="submit" disabled={!addName.trim() || download?.downloading}>
            Add model
          </button>
        </form>
      )}
    </section>
  );
}

// The main search box's meaning mode: the files whose text is nearest the query.
export function MeaningResults({ q }: { q: string }) {
  const [files, setFiles] = useState<{ path: string; name: string }[] | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    setFiles(null);
    setProblem(null);
    if (!q) return;
    getJSON<{ files?: { path: string; name: string }[] }>('/api/v1/search?' + new URLSearchParams({ q, mode: 'meaning' }).toString()).then((r) => {
      if (!r.ok) return setProblem(problemOf(r));
      setFiles(r.value.files ?? []);
    });
  }, [q]);
  return (
    <section class="meaning-results">
      <h1>Files near “{q}” in meaning</h1>
      <ProblemBox problem={problem} />
      {files && files.length === 0 && <p class="note">No file is near this in meaning. Build a vector index for the folder in the Vectors workshop first.</p>}
      {files && files.length > 0 && (
        <ul class="vector-hits" aria-label="Meaning results">
          {files.map((f) => (
            <li key={f.path}>
              <a href={fileLink(f.path)}>{f.path}</a>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
