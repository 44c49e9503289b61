// What the workshop finds in one built index: clusters of similar files, tags suggested
// from the tags files already carry, labels for its pictures, and the similarity graph in
// its three views (the stored graph, one file's neighbourhood, the scatter of all files).
// All of it through the vectors plugin's actions; the suggestions and labels change files
// only when the user applies them.
import { useEffect, useState } from 'preact/hooks';
import { ProblemBox } from './problembox';
import type { Problem } from './pluginapi';
import { routeHash, volumePath } from './paths';
import { vectorOp } from './vectorops';

interface Cluster {
  id: number;
  size: number;
  paths: string[];
}
interface Suggestion {
  path: string;
  tag: { id: string; name: string };
  distance: number;
}
interface FileLabel {
  path: string;
  labels: { name: string; score: number; source?: string }[];
}
interface LabelStatus {
  labeling: boolean;
  phase?: string;
  files: number;
  total: number;
  error?: string;
}
interface GraphNode {
  path: string;
  cluster: number;
  x?: number;
  y?: number;
}
interface Graph {
  nodes: GraphNode[];
  edges: { from: string; to: string; weight: number }[];
  center?: string;
}
const fileLink = (path: string) => routeHash({ view: 'file', path: volumePath(path) });
const Link = ({ path }: { path: string }) => <a href={fileLink(path)}>{path}</a>;

function useRun(): [Problem | null, <T>(action: string, input: Record<string, unknown>) => Promise<T | null>] {
  const [problem, setProblem] = useState<Problem | null>(null);
  const run = async <T,>(action: string, input: Record<string, unknown>): Promise<T | null> => {
    const r = await vectorOp<T>(action, input);
    setProblem(r.ok ? null : r.problem);
    return r.ok ? r.value : null;
  };
  return [problem, run];
}

// The scatter view: each file a dot where the projection puts it, coloured by cluster.
function Scatter({ nodes }: { nodes: GraphNode[] }) {
  const placed = nodes.filter((n) => n.x !== undefined && n.y !== undefined);
  if (placed.length === 0) return <p class="note">No file has a place in the scatter yet.</p>;
  const xs = placed.map((n) => n.x!);
  const ys = placed.map((n) => n.y!);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const sx = (x: number) => 10 + ((x - x0) / (x1 - x0 || 1)) * 280;
  const sy = (y: number) => 10 + ((y - y0) / (y1 - y0 || 1)) * 180;
  return (
    <svg class="vector-scatter" viewBox="0 0 300 200" role="img" aria-label={`Scatter of ${placed.length} files`}>
      {placed.map((n) => (
        <a key={n.path} href={fileLink(n.path)}>
          <circle cx={sx(n.x!)} cy={sy(n.y!)} r="4" class={`cluster-${n.cluster % 8}`}>
            <title>{n.path}</title>
          </circle>
        </a>
      ))}
    </svg>
  );
}

export function IndexInsight({ id, canManage, canWrite }: { id: string; canManage: boolean; canWrite: boolean }) {
  const [problem, run] = useRun();
  const [clusters, setClusters] = useState<Cluster[] | null>(null);
  const [suggestions, setSuggestions] = useState<Suggestion[] | null>(null);
  const [applied, setApplied] = useState('');
  const [labels, setLabels] = useState<FileLabel[] | null>(null);
  const [labelStatus, setLabelStatus] = useState<LabelStatus | null>(null);
  const [graphView, setGraphView] = useState<'graph' | 'neighbourhood' | 'points'>('graph');
  const [center, setCenter] = useState('');
  const [k, setK] = useState('10');
  const [min, setMin] = useState('');
  const [rebuild, setRebuild] = useState(false);
  const [graph, setGraph] = useState<Graph | null>(null);

  useEffect(() => {
    setClusters(null);
    setSuggestions(null);
    setLabels(null);
    setGraph(null);
    setApplied('');
  }, [id]);
  // A label run is followed until it ends, then its rows are read.
  useEffect(() => {
    if (!labelStatus?.labeling) return;
    const t = setInterval(async () => {
      const st = await vectorOp<LabelStatus>('label-status', {});
      if (!st.ok) return;
      setLabelStatus(st.value);
      if (!st.value.labeling) setLabels((await run<FileLabel[]>('labels', { id })) ?? []);
    }, 500);
    return () => clearInterval(t);
  }, [labelStatus?.labeling]);

  const showGraph = async (e: Event) => {
    e.preventDefault();
    const input: Record<string, unknown> = { id, k: Math.max(0, Math.min(200, parseInt(k, 10) || 0)) };
    if (min.trim()) input.min = Math.max(0, Math.min(1, Number(min) || 0));
    if (rebuild) input.rebuild = true;
    if (graphView === 'points') input.view = 'points';
    if (graphView === 'neighbourhood') input.path = center.trim();
    setGraph(await run<Graph>('graph', input));
  };

  return (
    <div class="vector-insight">
      <ProblemBox problem={problem} />
      <h3>Clusters</h3>
      <button type="button" onClick={async () => setClusters((await run<Cluster[]>('clusters', { id, k: 0 })) ?? [])}>
        Find clusters
      </button>
      {clusters && (
        <ol class="vector-clusters" aria-label="Clusters">
          {clusters.map((c) => (
            <li key={c.id}>
              Cluster {c.id}, {c.size} {c.size === 1 ? 'file' : 'files'}:{' '}
              {c.paths.map((p, i) => (
                <span key={p}>
                  {i > 0 && ', '}
                  <Link path={p} />
                </span>
              ))}
            </li>
          ))}
        </ol>
      )}

      <h3>Tag suggestions</h3>
      <button type="button" onClick={async () => (setApplied(''), setSuggestions((await run<Suggestion[]>('classify', { id })) ?? []))}>
        Suggest tags
      </button>
      {suggestions && suggestions.length === 0 && <p class="note">No suggestion: tag a few files first, and the files like them are suggested the same tags.</p>}
      {suggestions && suggestions.length > 0 && (
        <>
          <ul class="vector-hits" aria-label="Tag suggestions">
            {suggestions.map((s) => (
              <li key={s.path + s.tag.id}>
                <Link path={s.path} /> <span class="meta">→ {s.tag.name}</span>
              </li>
            ))}
          </ul>
          {canWrite && (
            <button
              type="button"
              onClick={async () => {
                const done = await run<Suggestion[]>('classify-apply', { id });
                if (done) setApplied(`Applied ${done.length} tag ${done.length === 1 ? 'suggestion' : 'suggestions'}.`);
              }}
            >
              Apply the suggestions
            </button>
          )}
        </>
      )}
      {applied && <p role="status">{applied}</p>}

      <h3>Labels of pictures</h3>
      {canManage && (
        <button type="button" disabled={labelStatus?.labeling} onClick={async () => setLabelStatus(await run<LabelStatus>('label-start', { id }))}>
          Label pictures
        </button>
      )}
      <button type="button" onClick={async () => setLabels((await run<FileLabel[]>('labels', { id })) ?? [])}>
        Show labels
      </button>
      {labelStatus?.labeling && (
        <p role="status" aria-label="Label status">
          Labelling: {labelStatus.phase ?? 'starting'}, {labelStatus.files} of {labelStatus.total}
        </p>
      )}
      {labelStatus && !labelStatus.labeling && labelStatus.error && (
        <p class="note" role="status" aria-label="Label status">
          The label run ended: {labelStatus.error}
        </p>
      )}
      {labels && labels.length === 0 && <p class="note">No labels yet: label the pictures of this index first.</p>}
      {labels && labels.length > 0 && (
        <>
          <ul class="vector-hits" aria-label="Labels">
            {labels.map((l) => (
              <li key={l.path}>
                <Link path={l.path} /> <span class="meta">{l.labels.map((x) => x.name).join(', ')}</span>
              </li>
            ))}
          </ul>
          {canWrite && (
            <button type="button" onClick={async () => (await run('label-apply', { id })) && setApplied('The labels were applied as tags.')}>
              Apply the labels as tags
            </button>
          )}
        </>
      )}

      <h3>Graph</h3>
      <form class="vector-search" aria-label="Graph view" onSubmit={showGraph}>
        <label>
          View
          <select value={graphView} onChange={(e) => setGraphView(e.currentTarget.value as typeof graphView)}>
            <option value="graph">Whole graph</option>
            <option value="neighbourhood">Neighbourhood of a file</option>
            <option value="points">Scatter</option>
          </select>
        </label>
        {graphView === 'neighbourhood' && (
          <label>
            File
            <input value={center} placeholder="@home/docs/a.txt" onInput={(e) => setCenter(e.currentTarget.value)} />
          </label>
        )}
        {graphView !== 'points' && (
          <>
            <label>
              Links per file
              <input type="number" min="1" max="200" value={k} onInput={(e) => setK(e.currentTarget.value)} />
            </label>
            <label class="check">
              <input type="checkbox" checked={rebuild} onChange={(e) => setRebuild(e.currentTarget.checked)} />
              Recompute
            </label>
            <label>
              Least similarity
              <input type="number" min="0" max="1" step="0.05" value={min} placeholder="0.5" onInput={(e) => setMin(e.currentTarget.value)} />
            </label>
          </>
        )}
        <button type="submit" disabled={graphView === 'neighbourhood' && !center.trim()}>
          Show
        </button>
      </form>
      {graph && graph.edges.length === 0 && graphView !== 'points' && (
        <p class="note">{graph.center ? `No file is similar enough to ${graph.center} to be linked.` : 'No two files are similar enough to be linked.'} Lower the least similarity to see more.</p>
      )}
      {graph && graphView === 'points' && <Scatter nodes={graph.nodes} />}
      {graph && graphView !== 'points' && graph.edges.length > 0 && (
        <ul class="vector-hits" aria-label="Graph links">
          {graph.edges.map((e) => (
            <li key={e.from + '|' + e.to}>
              <Link path={e.from} /> — <Link path={e.to} /> <span class="meta">similarity {e.weight.toFixed(2)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
