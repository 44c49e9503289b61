// The file page's offers of the enabled plugins: their viewers of the file and the
// actions that take it, each run with its progress and its answer.
import { useState, useEffect } from 'preact/hooks';
import { getJSON, sendJSON } from './api';
import { problemOf, type Problem } from './pluginapi';
import { ProblemBox } from './problembox';

export interface ViewerContribution {
  plugin_id: string;
  contribution_id: string;
  title: string;
  content_digest: string;
  browser_entry: string;
  bridge_operations: string[];
}

interface FileAction {
  plugin_id: string;
  action: string;
  title: string;
  description?: string;
}

export function fileViewers(path: string) {
  return getJSON<{ viewers: ViewerContribution[] | null; actions?: FileAction[] }>('/api/v1/plugins/contributions/viewers?' + new URLSearchParams({ path }).toString());
}

const viewerHash = (v: ViewerContribution, path: string) =>
  `#/plugin-viewers/${encodeURIComponent(v.plugin_id)}/${encodeURIComponent(v.contribution_id)}/${encodeURIComponent(path)}`;

type Outcome = { running: true } | { text: string; job?: string } | { problem: Problem };

// What an action answered, in words: its message, the job it started, or its output.
function outcomeOf(output: unknown): { text: string; job?: string } {
  const o = (output ?? {}) as Record<string, unknown>;
  if (typeof o.job_id === 'string') return { text: `Started the job ${o.job_id}.`, job: o.job_id };
  for (const key of ['message', 'summary', 'text'])
    if (typeof o[key] === 'string') return { text: o[key] as string };
  return { text: JSON.stringify(output) };
}

function ActionButton({ a, path }: { a: FileAction; path: string }) {
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const run = async () => {
    setOutcome({ running: true });
    const r = await sendJSON<{ result: { output: unknown } }>('POST', `/api/v1/plugins/${encodeURIComponent(a.plugin_id)}/actions/${encodeURIComponent(a.action)}`, { input: { path } });
    setOutcome(r.ok ? outcomeOf(r.value.result?.output) : { problem: problemOf(r) });
  };
  const running = outcome !== null && 'running' in outcome;
  return (
    <span class="file-action">
      <button type="button" onClick={run} disabled={running} aria-busy={running} title={a.description}>
        {a.title}
      </button>
      {running && <progress aria-label={`${a.title} running`} />}
      {outcome && 'text' in outcome && (
        <span class="note" role="status" aria-label={`${a.title} result`}>
          {outcome.text} {outcome.job && <a href="#/plugin-jobs">Plugin jobs</a>}
        </span>
      )}
      {outcome && 'problem' in outcome && <ProblemBox problem={outcome.problem} />}
    </span>
  );
}

// The file page's offers of the enabled plugins: the viewers that accept the file and the
// actions that take it. Without plugins, or the right to run them, there are none.
export function PluginViewerLinks({ path }: { path: string }) {
  const [viewers, setViewers] = useState<ViewerContribution[]>([]);
  const [actions, setActions] = useState<FileAction[]>([]);
  useEffect(() => {
    fileViewers(path).then((r) => {
      setViewers(r.ok ? r.value.viewers ?? [] : []);
      setActions(r.ok ? r.value.actions ?? [] : []);
    });
  }, [path]);
  return (
    <>
      {viewers.map((v) => (
        <a key={v.plugin_id + '/' + v.contribution_id} class="button" href={viewerHash(v, path)}>
          Open in {v.title}
        </a>
      ))}
      {actions.length > 0 && (
        <span role="group" aria-label="Plugin actions" class="file-actions">
          {actions.map((a) => (
            <ActionButton key={a.plugin_id + '/' + a.action} a={a} path={path} />
          ))}
        </span>
      )}
    </>
  );
}
