// A plugin's panel, as the menus lead to it: found among the contributions of the
// enabled plugins and shown in its sandboxed frame. The built-in vectors plugin's
// workshop is drawn by this interface itself from the plugin's actions.
import { useEffect, useState } from 'preact/hooks';
import { getJSON, sendJSON } from './api';
import { PluginFrame } from './pluginframe';
import { ProblemBox } from './plugins';
import { problemOf, type Problem } from './pluginapi';
import { Workshop } from './vectors';
import { routeHash } from './paths';

export interface PanelContribution {
  plugin_id: string;
  contribution_id: string;
  title: string;
  content_digest: string;
  browser_entry: string;
  bridge_operations: string[];
  available: boolean;
  unavailable_reason?: string;
}

export interface Contributions {
  panels: PanelContribution[];
}

export function PluginPanel({ plugin, panel, canManage, canWrite }: { plugin: string; panel: string; canManage: boolean; canWrite: boolean }) {
  const [found, setFound] = useState<PanelContribution | null | undefined>(undefined);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    setFound(undefined);
    getJSON<Contributions>('/api/v1/plugins/contributions').then((r) => {
      if (!r.ok) return setProblem(problemOf(r));
      setFound(r.value.panels.find((p) => p.plugin_id === plugin && p.contribution_id === panel) ?? null);
    });
  }, [plugin, panel]);
  if (problem) return <ProblemBox problem={problem} />;
  if (found === undefined) return null;
  if (found === null || !found.available)
    return (
      <section class="plugin-panel">
        <h1>Panel not available</h1>
        <p class="note">
          The panel {panel} of {plugin} is not offered: {found?.unavailable_reason ?? 'no enabled plugin contributes it'}. Enable the plugin on the{' '}
          <a href={'#/plugins/' + encodeURIComponent(plugin)}>Plugins</a> screen.
        </p>
      </section>
    );
  if (plugin === 'zar.vectors' && panel === 'workshop') return <Workshop title={found.title} canManage={canManage} canWrite={canWrite} />;
  return (
    <section class="plugin-panel">
      <h1>{found.title}</h1>
      <PluginFrame
        target={{
          pluginId: found.plugin_id,
          contentDigest: found.content_digest,
          contributionId: found.contribution_id,
          entry: found.browser_entry,
          operations: found.bridge_operations,
          title: found.title,
        }}
      />
    </section>
  );
}

interface ViewerContribution {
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

function fileViewers(path: string) {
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

// A file in a plugin's viewer: its frame's session is opened for that file, which the
// viewer reads without naming it.
export function PluginViewer({ plugin, viewer, path }: { plugin: string; viewer: string; path: string }) {
  const [found, setFound] = useState<ViewerContribution | null | undefined>(undefined);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    fileViewers(path).then((r) => {
      if (!r.ok) return setProblem(problemOf(r));
      setFound((r.value.viewers ?? []).find((v) => v.plugin_id === plugin && v.contribution_id === viewer) ?? null);
    });
  }, [plugin, viewer, path]);
  if (problem) return <ProblemBox problem={problem} />;
  if (found === undefined) return null;
  const name = path.slice(path.lastIndexOf('/') + 1);
  if (found === null)
    return (
      <section class="plugin-panel">
        <h1>Viewer not available</h1>
        <p class="note">
          No enabled plugin offers the viewer {viewer} of {plugin} for <a href={routeHash({ view: 'file', path })}>{name}</a>.
        </p>
      </section>
    );
  return (
    <section class="plugin-panel">
      <h1>
        {found.title}: <a href={routeHash({ view: 'file', path })}>{name}</a>
      </h1>
      <PluginFrame
        target={{
          pluginId: found.plugin_id,
          contentDigest: found.content_digest,
          contributionId: found.contribution_id,
          entry: found.browser_entry,
          operations: found.bridge_operations,
          filePath: path,
          title: `${found.title} of ${name}`,
        }}
      />
    </section>
  );
}
