// Web collections: the definitions in _zizozaz/collections with their state, one opened
// in a form (and as its text) with validate and save, a refusal shown at the field it
// names, a run started after the user allows the sources' origins and followed source
// by source until it ends, the runs kept, and the schedule (enabled with the same
// consent, paused, resumed, removed, its next run).
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { formatTime, routeHash } from './paths';

interface Schedule {
  collectionId: string;
  interval: string;
  origins?: string[];
  enabled: boolean;
  paused: boolean;
  nextRun?: string;
  lastRun?: string;
  lastStatus?: string;
}

interface Collection {
  id: string;
  path: string;
  name?: string;
  valid: boolean;
  error?: string;
  sources?: number;
  interval?: string;
  schedule?: Schedule;
}

interface SourceResult {
  id: string;
  status: string;
  httpStatus?: number;
  records: number;
  added: number;
  changed: number;
  removed: number;
  output?: string;
  warnings?: string[];
  error?: string;
}

interface Run {
  id: string;
  definition: string;
  collection: string;
  status: string;
  phase?: string;
  currentSource?: string;
  startedAt: string;
  finishedAt?: string;
  completed: number;
  total: number;
  sources: SourceResult[] | null;
  error?: string;
}

interface SourceDef {
  id: string;
  url: string;
  output?: { path?: string; changes?: string };
}

const base = '/api/v1/grab';
const finished = (r: Run) => !['queued', 'running'].includes(r.status);

// The origin a source is fetched from, as the server compares them: scheme and host in
// lower case, the port only when it is not the default one of HTTPS.
export function originOf(url: string): string {
  try {
    const u = new URL(url);
    const port = u.port && u.port !== '443' ? ':' + u.port : '';
    return `${u.protocol}//${u.hostname}${port}`.toLowerCase();
  } catch {
    return '';
  }
}

function definitionSources(text: string): SourceDef[] {
  try {
    const d = JSON.parse(text);
    return Array.isArray(d.sources) ? d.sources : [];
  } catch {
    return [];
  }
}

// One field of the definition form, with the server's refusal when it names this field.
function At({ label, value, set, fault }: { label: string; value: string; set: (v: string) => void; fault: string }) {
  return (
    <label class="field">
      {label}
      <input value={value} aria-invalid={!!fault} onInput={(e) => set(e.currentTarget.value)} />
      {fault && (
        <span class="error" role="alert">
          {fault}
        </span>
      )}
    </label>
  );
}

function parseDefinition(text: string): any | null {
  try {
    const d = JSON.parse(text);
    return d && typeof d === 'object' && !Array.isArray(d) && (d.sources === undefined || Array.isArray(d.sources)) ? d : null;
  } catch {
    return null;
  }
}

const filePath = (p: string) => '@home/' + p.replace(/^\/+/, '');

// A definition's own page leads to its collection on this screen.
export function CollectionAction({ path }: { path: string }) {
  const m = /^(?:@home\/)?_zizozaz\/collections\/([^/]+)\.zizozaz$/.exec(path);
  if (!m) return null;
  return (
    <a class="button" href={routeHash({ view: 'collections', path: m[1] })}>
      Open collection
    </a>
  );
}

export function Collections({ id, canWrite }: { id: string; canWrite: boolean }) {
  const [list, setList] = useState<Collection[] | null>(null);
  const [listError, setListError] = useState('');
  const [runs, setRuns] = useState<Run[]>([]);
  const load = async () => {
    const r = await api.getJSON<{ collections: Collection[] }>(base + '/collections');
    if (r.ok) setList(r.value.collections);
    else setListError(r.message);
    const rr = await api.getJSON<{ runs: Run[] }>(base + '/runs');
    if (rr.ok) setRuns(rr.value.runs ?? []);
  };
  useEffect(() => {
    load();
  }, []);
  const open = list?.find((c) => c.id === id);
  return (
    <section class="collections" aria-label="Web collections">
      <h1>Web collections</h1>
      {listError && (
        <p class="error" role="alert">
          {listError}
        </p>
      )}
      {list && list.length === 0 && <p class="meta">No collections are defined. A definition is a .zizozaz file in _zizozaz/collections.</p>}
      {list && list.length > 0 && (
        <div class="wide-table">
        <table class="collection-list">
          <thead>
            <tr>
              <th>Collection</th>
              <th>Sources</th>
              <th>Schedule</th>
            </tr>
          </thead>
          <tbody>
            {list.map((c) => (
              <tr key={c.id} class={c.id === id ? 'current' : ''}>
                <td>
                  <a href={routeHash({ view: 'collections', path: c.id })}>{c.name || c.id}</a>
                  {!c.valid && <div class="error">Broken: {c.error}</div>}
                </td>
                <td>{c.sources ?? 0}</td>
                <td>{scheduleText(c)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      )}
      {open && <CollectionPanel key={open.id} c={open} canWrite={canWrite} runs={runs.filter((r) => r.definition === open.path)} changed={load} />}
    </section>
  );
}

function scheduleText(c: Collection): string {
  const s = c.schedule;
  if (!s || !s.enabled) return c.interval ? `every ${c.interval}, not enabled` : 'none';
  if (s.paused) return `every ${s.interval}, paused`;
  return `every ${s.interval}, next run ${formatTime(s.nextRun) || 'soon'}`;
}

function CollectionPanel({ c, canWrite, runs, changed }: { c: Collection; canWrite: boolean; runs: Run[]; changed: () => void }) {
  const [text, setText] = useState('');
  const [checked, setChecked] = useState('');
  const [fault, setFault] = useState('');
  const [allowed, setAllowed] = useState(false);
  const [run, setRun] = useState<Run | null>(null);
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.readText(filePath(c.path)).then((r) => r.ok && setText(r.value.text));
  }, [c.path]);
  useEffect(() => setRun(runs[0] ?? null), [runs[0]?.id]);

  const sources = definitionSources(text);
  const parsed = parseDefinition(text);
  // The server names the field a refusal is about before its colon, as in
  // "sources[0].url: must be ..."; the form shows it at that field.
  const faultField = /^([A-Za-z0-9_.\[\]]+): /.exec(fault)?.[1] ?? '';
  const edit = (change: (d: any) => void) => {
    const d = parseDefinition(text);
    if (!d) return;
    change(d);
    setText(JSON.stringify(d, null, 2));
  };
  const formFields = new Set(['name', 'schedule.interval']);
  (parsed?.sources ?? []).forEach((_: unknown, i: number) =>
    ['id', 'url', 'type', 'output.path', 'output.changes'].forEach((k) => formFields.add(`sources[${i}].${k}`)),
  );
  const faultAt = (field: string) => (faultField === field ? fault : '');
  const origins = [...new Set(sources.map((s) => originOf(s.url)).filter((o) => o))].sort();

  const validate = async () => {
    const r = await api.sendJSONText<{ name: string; sources: number }>('POST', base + '/validate', text);
    if (r.ok) {
      setFault('');
      setChecked(`Valid: ${r.value.name}, ${r.value.sources} ${r.value.sources === 1 ? 'source' : 'sources'}.`);
    } else {
      setChecked('');
      setFault(r.message);
    }
  };
  const save = async () => {
    const r = await api.sendJSONText<Collection>('PUT', `${base}/collections/${encodeURIComponent(c.id)}`, text);
    if (!r.ok) return setFault(r.message);
    setFault('');
    setChecked('Saved.');
    setAllowed(false);
    changed();
  };

  const follow = async (id: string) => {
    for (;;) {
      const r = await api.getJSON<Run>(`${base}/runs/${encodeURIComponent(id)}`);
      if (!r.ok) return setMessage(r.message);
      setRun(r.value);
      if (finished(r.value)) return changed();
      await new Promise((res) => setTimeout(res, 400));
    }
  };
  const runNow = async () => {
    setBusy(true);
    setMessage('');
    const r = await api.sendJSON<Run>('POST', `${base}/collections/${encodeURIComponent(c.id)}/run`, { origins });
    setBusy(false);
    if (!r.ok) return setMessage('The run did not start: ' + r.message);
    setRun(r.value);
    follow(r.value.id);
  };
  const schedule = async (how: 'enable' | 'pause' | 'resume' | 'remove') => {
    setBusy(true);
    const url = `${base}/collections/${encodeURIComponent(c.id)}/schedule`;
    const r =
      how === 'enable'
        ? await api.sendJSON('PUT', url, {})
        : how === 'remove'
          ? await api.sendJSON('DELETE', url, {})
          : await api.sendJSON('POST', `${url}/${how}`, {});
    setBusy(false);
    setMessage(r.ok ? '' : 'The schedule was not changed: ' + r.message);
    changed();
  };

  const s = c.schedule;
  return (
    <section class="collection" aria-label={`Collection ${c.name || c.id}`}>
      <h2>{c.name || c.id}</h2>
      <p class="meta">{c.path}</p>
      {parsed && (
        <div class="definition-form">
          <At label="Name" fault={faultAt('name')} value={parsed.name ?? ''} set={(v) => edit((d) => (d.name = v))} />
          <At label="Schedule interval" fault={faultAt('schedule.interval')}
            value={parsed.schedule?.interval ?? ''}
            set={(v) => edit((d) => (v ? (d.schedule = { ...(d.schedule ?? {}), interval: v }) : delete d.schedule))}
          />
          {(parsed.sources ?? []).map((src: any, i: number) => (
            <fieldset key={i}>
              <legend>Source {i + 1}</legend>
              <At label="Id" fault={faultAt(`sources[${i}].id`)} value={src.id ?? ''} set={(v) => edit((d) => (d.sources[i].id = v))} />
              <At label="Address" fault={faultAt(`sources[${i}].url`)} value={src.url ?? ''} set={(v) => edit((d) => (d.sources[i].url = v))} />
              <At label="Type" fault={faultAt(`sources[${i}].type`)} value={src.type ?? ''} set={(v) => edit((d) => (d.sources[i].type = v))} />
              <At label="Output file" fault={faultAt(`sources[${i}].output.path`)}
                value={src.output?.path ?? ''}
                set={(v) => edit((d) => (d.sources[i].output = { ...(d.sources[i].output ?? {}), path: v }))}
              />
              <At label="Change log" fault={faultAt(`sources[${i}].output.changes`)}
                value={src.output?.changes ?? ''}
                set={(v) => edit((d) => (d.sources[i].output = { ...(d.sources[i].output ?? {}), changes: v }))}
              />
            </fieldset>
          ))}
        </div>
      )}
      <details open={!parsed}>
        <summary>Definition as text</summary>
        <label class="definition">
          Definition
          <textarea rows={10} value={text} onInput={(e) => setText(e.currentTarget.value)} spellcheck={false} />
        </label>
      </details>
      {fault && !(parsed && formFields.has(faultField)) && (
        <p class="error" role="alert">
          {fault}
        </p>
      )}
      {checked && <p class="meta">{checked}</p>}
      <div class="toolbar">
        <button type="button" onClick={validate}>
          Validate
        </button>
        {canWrite && (
          <button type="button" onClick={save}>
            Save
          </button>
        )}
      </div>
      {c.valid && canWrite && (
        <div class="consent">
          <p>This collection fetches from {origins.length === 1 ? 'this origin' : 'these origins'}:</p>
          <ul>
            {origins.map((o) => (
              <li key={o}>{o}</li>
            ))}
          </ul>
          <label>
            <input type="checkbox" checked={allowed} onChange={(e) => setAllowed(e.currentTarget.checked)} /> I allow fetching from{' '}
            {origins.length === 1 ? 'this origin' : 'these origins'}
          </label>
          <div class="toolbar">
            <button type="button" class="primary" disabled={busy || !allowed || (run !== null && !finished(run))} onClick={runNow}>
              Run now
            </button>
            {(!s || !s.enabled) && c.interval && (
              <button type="button" disabled={busy || !allowed} onClick={() => schedule('enable')}>
                Enable schedule
              </button>
            )}
            {s?.enabled && !s.paused && (
              <button type="button" disabled={busy} onClick={() => schedule('pause')}>
                Pause schedule
              </button>
            )}
            {s?.enabled && s.paused && (
              <button type="button" disabled={busy} onClick={() => schedule('resume')}>
                Resume schedule
              </button>
            )}
            {s && (
              <button type="button" disabled={busy} onClick={() => schedule('remove')}>
                Remove schedule
              </button>
            )}
          </div>
        </div>
      )}
      <p class="meta" aria-label="Schedule">
        Schedule: {scheduleText(c)}
      </p>
      {message && (
        <p class="error" role="alert">
          {message}
        </p>
      )}
      {run && <RunView run={run} sources={sources} />}
      {runs.length > 0 && (
        <section aria-label="Runs">
          <h3>Runs</h3>
          <ul>
            {runs.map((r) => (
              <li key={r.id}>
                {formatTime(r.startedAt)}: {r.status}
                {r.error ? ` (${r.error})` : ''}
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}

function RunView({ run, sources }: { run: Run; sources: SourceDef[] }) {
  const changes = (id: string) => sources.find((s) => s.id === id)?.output?.changes;
  return (
    <section class="run" aria-label="Run">
      <h3>
        {finished(run) ? `Run ${run.status}` : `Running: source ${Math.min(run.completed + 1, run.total)} of ${run.total}`}
        {run.currentSource && !finished(run) ? ` (${run.currentSource}, ${run.phase})` : ''}
      </h3>
      {run.error && <p class="error">{run.error}</p>}
      <div class="wide-table">
      <table class="run-sources">
        <thead>
          <tr>
            <th>Source</th>
            <th>Status</th>
            <th>Records</th>
            <th>New</th>
            <th>Changed</th>
            <th>Removed</th>
            <th>Files</th>
          </tr>
        </thead>
        <tbody>
          {(run.sources ?? []).map((s) => (
            <tr key={s.id}>
              <td>{s.id}</td>
              <td>
                {s.status}
                {s.error && <div class="error">{s.error}</div>}
                {(s.warnings ?? []).map((w) => (
                  <div class="meta" key={w}>
                    Warning: {w}
                  </div>
                ))}
              </td>
              <td>{s.records}</td>
              <td>{s.added}</td>
              <td>{s.changed}</td>
              <td>{s.removed}</td>
              <td>
                {s.output && s.status !== 'failed' && <a href={routeHash({ view: 'file', path: filePath(s.output) })}>{s.output}</a>}
                {changes(s.id) && s.status !== 'failed' && (
                  <>
                    {' '}
                    <a href={routeHash({ view: 'file', path: filePath(changes(s.id)!) })}>changes</a>
                  </>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      </div>
    </section>
  );
}
