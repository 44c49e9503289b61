// The vectors plugin's actions as the interface calls them, and whether meaning search
// is offered at all; small enough for the file page and the search box to carry.
import { getJSON, sendJSON } from './api';
import { problemOf, type Problem } from './pluginapi';

export type Answer<T> = { ok: true; value: T } | { ok: false; problem: Problem };

// The plugin's worker runs one call at a time and refuses a second one meanwhile, so
// this page sends its calls one after the other.
let queue: Promise<unknown> = Promise.resolve();

export function vectorOp<T>(action: string, input: Record<string, unknown> = {}): Promise<Answer<T>> {
  const next = queue.then(async (): Promise<Answer<T>> => {
    const r = await sendJSON<{ result: { output: unknown } }>('POST', `/api/v1/plugins/zar.vectors/actions/${action}`, { input });
    if (!r.ok) return { ok: false, problem: problemOf(r) };
    // The engine's own operations come back inside "result"; listing and search do not.
    const output = r.value.result.output as Record<string, unknown> | null;
    const inner = output && typeof output === 'object' && !Array.isArray(output) && Object.keys(output).length === 1 && 'result' in output;
    return { ok: true, value: (inner ? output.result : output) as T };
  });
  queue = next;
  return next;
}

// Whether meaning search is offered: the plugin's workshop panel is there and enabled.
export async function meaningOffered(): Promise<boolean> {
  const r = await getJSON<{ panels: { plugin_id: string; contribution_id: string; available: boolean }[] }>('/api/v1/plugins/contributions');
  return r.ok && r.value.panels.some((p) => p.plugin_id === 'zar.vectors' && p.contribution_id === 'workshop' && p.available);
}
