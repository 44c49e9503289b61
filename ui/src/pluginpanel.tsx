// A plugin's panel, as the menus lead to it: found among the contributions of the
// enabled plugins and shown in its sandboxed frame. The built-in vectors plugin's
// workshop is drawn by this interface itself from the plugin's actions.
import { useEffect, useState } from 'preact/hooks';
import { getJSON } from './api';
import { PluginFrame } from './pluginframe';
import { ProblemBox } from './problembox';
import { problemOf, type Problem } from './pluginapi';
import { Workshop } from './vectors';
import { routeHash } from './paths';
import { fileViewers, type ViewerContribution } from './pluginlinks';

export interface PanelContribution extends ViewerContribution {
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
