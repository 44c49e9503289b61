// The Extensions screen: the joined list of UI extensions (packages of the project,
// installed ones, those included beside the executable and development links) with
// what each declares and its state; uploading a package, which is staged and reviewed
// before it is installed; enable with the approval of the hosts it asks to fetch from,
// disable, approving hosts and removal; a folder of this computer linked for
// development, and the link removed. Refusals come as the routes' error record and are
// shown in its words.
import { useEffect, useRef, useState } from 'preact/hooks';
import { menusChanged } from './bookmarks';
import { enabledExtensions } from './extlinks';
import { getJSON, sendJSON } from './api';
import { problemOf, type Problem } from './pluginapi';
import { ProblemBox } from './problembox';
import { formatSize } from './paths';
import { askConfirm, notify, useDialog } from './widgets';

interface ExtensionRecord {
  id: string;
  name: string;
  version: string;
  description?: string;
  views?: { id: string; title: string }[];
  viewers?: { id: string; title: string; extensions?: string[]; media_types?: string[] }[];
  network_origins?: string[];
  plugin_requirements?: { id: string; capabilities?: string[] }[];
  development?: { source: string; updated_at?: string; error?: string };
  enabled: boolean;
  error?: string;
  warning?: string;
  source?: string;
  granted_origins?: string[];
}

interface PackageInfo {
  filename: string;
  id?: string;
  name?: string;
  version?: string;
  description?: string;
  entries?: number;
  expanded_bytes?: number;
  views?: ExtensionRecord['views'];
  viewers?: ExtensionRecord['viewers'];
  network_origins?: string[];
  plugin_requirements?: ExtensionRecord['plugin_requirements'];
}

const viewsText = (views?: ExtensionRecord['views']) => (views ?? []).map((v) => v.title || v.id).join(', ') || 'none';
const viewersText = (viewers?: ExtensionRecord['viewers']) =>
  (viewers ?? []).map((v) => `${v.title || v.id} (${[...(v.extensions ?? []), ...(v.media_types ?? [])].join(', ')})`).join('; ') || 'none';
const pluginsText = (reqs?: ExtensionRecord['plugin_requirements']) =>
  (reqs ?? []).map((p) => (p.capabilities?.length ? `${p.id} (${p.capabilities.join(', ')})` : p.id)).join('; ') || 'none';

interface Staged {
  stage_token: string;
  archive_digest: string;
  info: PackageInfo;
}

const at = (id: string) => `/api/v1/extensions/${encodeURIComponent(id)}`;

async function upload(file: Blob) {
  let res: Response;
  try {
    res = await fetch('/api/v1/extensions/stages', { method: 'POST', body: file, headers: { 'Content-Type': 'application/zip' }, credentials: 'same-origin' });
  } catch {
    return { ok: false as const, status: 0, message: '' };
  }
  const text = await res.text().catch(() => '');
  if (!res.ok) return { ok: false as const, status: res.status, message: text.trim() };
  return { ok: true as const, value: JSON.parse(text) as Staged };
}

const sourceLabel: Record<string, string> = { package: 'package', folder: 'project folder', bundled: 'included', development: 'development link' };

export function Extensions({ canWrite }: { canWrite: boolean }) {
  const [list, setList] = useState<ExtensionRecord[] | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [staged, setStaged] = useState<Staged | null>(null);
  const [folder, setFolder] = useState('');
  const input = useRef<HTMLInputElement>(null);

  const load = async () => {
    const r = await getJSON<{ extensions: ExtensionRecord[] | null }>('/api/v1/extensions');
    if (!r.ok) return setProblem(problemOf(r));
    setList(r.value.extensions ?? []);
  };
  useEffect(() => {
    load();
  }, []);

  const run = async (call: Promise<{ ok: boolean; status?: number; message?: string }>, done: string) => {
    setProblem(null);
    const r = await call;
    if (!r.ok) setProblem(problemOf(r as { status: number; message: string }));
    else {
      notify(done);
      // The views and viewers of what is now enabled load without a reload.
      enabledExtensions(true).then(menusChanged);
    }
    load();
    return r.ok;
  };
  const pick = async (f: File) => {
    setProblem(null);
    const r = await upload(f);
    if (!r.ok) return setProblem(problemOf(r));
    setStaged(r.value);
  };
  const install = async (ok: boolean) => {
    const s = staged!;
    setStaged(null);
    if (!ok) return notify('Nothing was installed.');
    const id = s.info.id ?? '';
    run(sendJSON('POST', `${at(id)}/install`, { stage_token: s.stage_token, archive_digest: s.archive_digest }), `Installed ${s.info.name || id}. Enable it to use it.`);
  };
  const enable = async (x: ExtensionRecord) => {
    const origins = x.network_origins ?? [];
    if (origins.length && !(await askConfirm(`Enable ${x.name || x.id} and let the server fetch for it from ${origins.join(', ')}?`, 'Enable'))) return;
    run(sendJSON('POST', `${at(x.id)}/enable`, origins.length ? { origins } : {}), `${x.name || x.id} is enabled.`);
  };
  const approve = async (x: ExtensionRecord) => {
    const origins = x.network_origins ?? [];
    if (!(await askConfirm(`Let the server fetch for ${x.name || x.id} from ${origins.join(', ')}?`, 'Approve'))) return;
    run(sendJSON('POST', `${at(x.id)}/network/grants`, { origins }), 'Hosts approved.');
  };
  const link = async () => {
    const source = folder.trim();
    if (!source) return;
    if (await run(sendJSON('POST', '/api/v1/extensions/development', { source }), `Linked ${source}. Saving a file there updates the open page.`)) setFolder('');
  };
  const unlink = async (x: ExtensionRecord) => {
    if (!(await askConfirm(`Remove the development link of ${x.name || x.id}? The folder stays; an installed release is used again.`, 'Remove link', true))) return;
    run(sendJSON('DELETE', '/api/v1/extensions/development/' + encodeURIComponent(x.id), {}), `The development link of ${x.name || x.id} is removed.`);
  };
  const remove = async (x: ExtensionRecord) => {
    if (!(await askConfirm(`Remove ${x.name || x.id}? Its package and files go.`, 'Remove', true))) return;
    run(sendJSON('DELETE', at(x.id), {}), `Removed ${x.name || x.id}.`);
  };

  return (
    <section class="extensions">
      <h1 class="title">Extensions</h1>
      {canWrite && (
        <div class="toolbar">
          <button type="button" onClick={() => input.current?.click()}>
            Upload package
          </button>
          <input
            ref={input}
            type="file"
            class="hidden-file"
            aria-label="Upload package"
            accept=".zyrextension,.zip"
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              e.currentTarget.value = '';
              if (f) pick(f);
            }}
          />
          <form
            class="devlink"
            aria-label="Add development link"
            onSubmit={(e) => {
              e.preventDefault();
              link();
            }}
          >
            <label>
              Development folder
              <input value={folder} placeholder="/path/to/my-extension" onInput={(e) => setFolder(e.currentTarget.value)} />
            </label>
            <button type="submit" disabled={!folder.trim()}>
              Link folder
            </button>
          </form>
        </div>
      )}
      <ProblemBox problem={problem} />
      {list && list.length === 0 && <p class="empty">No extensions yet. Upload a .zyrextension package or link a development folder to add one.</p>}
      {list && list.length > 0 && (
        <ul class="jobs" aria-label="Extensions">
          {list.map((x) => {
            const origins = x.network_origins ?? [];
            const pending = origins.filter((o) => !(x.granted_origins ?? []).includes(o));
            return (
              <li key={x.id} class="job" aria-label={x.name || x.id}>
                <div class="job-head">
                  <strong>{x.name || x.id}</strong>
                  <span class="meta">
                    {x.id} · {x.version} · {sourceLabel[x.source ?? ''] ?? x.source} · {x.error ? 'invalid' : x.enabled ? 'enabled' : 'disabled'}
                  </span>
                </div>
                {x.description && <p class="meta">{x.description}</p>}
                {x.development && <p class="meta">Linked from {x.development.source}</p>}
                {x.development?.error && <p class="error">{x.development.error}</p>}
                {x.error && <p class="error">{x.error}</p>}
                {x.warning && <p class="meta">{x.warning}</p>}
                <dl class="facts">
                  <dt>Views</dt>
                  <dd>{viewsText(x.views)}</dd>
                  <dt>Viewers</dt>
                  <dd>{viewersText(x.viewers)}</dd>
                  <dt>Fetches from</dt>
                  <dd>{origins.length ? origins.map((o) => `${o}${(x.granted_origins ?? []).includes(o) ? ' (approved)' : ''}`).join(', ') : 'nowhere'}</dd>
                  <dt>Needs plugins</dt>
                  <dd>{(x.plugin_requirements ?? []).map((p) => p.id).join(', ') || 'none'}</dd>
                </dl>
                {canWrite && (
                  <div class="toolbar" role="toolbar" aria-label={`${x.name || x.id} actions`}>
                    {x.enabled ? (
                      <button type="button" onClick={() => run(sendJSON('POST', `${at(x.id)}/disable`, {}), `${x.name || x.id} is disabled.`)}>
                        Disable
                      </button>
                    ) : (
                      <button type="button" class="primary" disabled={!!x.error} onClick={() => enable(x)}>
                        Enable
                      </button>
                    )}
                    {x.enabled && pending.length > 0 && (
                      <button type="button" onClick={() => approve(x)}>
                        Approve hosts
                      </button>
                    )}
                    {x.source === 'development' && (
                      <button type="button" class="danger" onClick={() => unlink(x)}>
                        Remove link
                      </button>
                    )}
                    {x.source === 'package' && (
                      <button type="button" class="danger" onClick={() => remove(x)}>
                        Remove
                      </button>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {staged && <ReviewDialog staged={staged} install={install} />}
    </section>
  );
}

// A staged package before it is installed; Escape or a click beside it cancels, as in
// every dialog.
function ReviewDialog({ staged, install }: { staged: Staged; install: (ok: boolean) => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialog(() => install(false), box);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && install(false)}>
      <div ref={box} class="dialog wide" role="dialog" aria-modal="true" aria-label="Review extension">
        <h2>Review extension</h2>
        <dl class="facts" aria-label="Extension facts">
          <dt>Id</dt>
          <dd>{staged.info.id}</dd>
          <dt>Name</dt>
          <dd>{staged.info.name}</dd>
          <dt>Version</dt>
          <dd>{staged.info.version}</dd>
          <dt>Files</dt>
          <dd>
            {staged.info.entries ?? 0}, {formatSize(staged.info.expanded_bytes ?? 0)}
          </dd>
          <dt>Views</dt>
          <dd>{viewsText(staged.info.views)}</dd>
          <dt>Viewers</dt>
          <dd>{viewersText(staged.info.viewers)}</dd>
          <dt>Fetches from</dt>
          <dd>{(staged.info.network_origins ?? []).join(', ') || 'nowhere'}</dd>
          <dt>Needs plugins</dt>
          <dd>{pluginsText(staged.info.plugin_requirements)}</dd>
        </dl>
        {staged.info.description && <p>{staged.info.description}</p>}
        <p class="meta">It runs only after you enable it; the hosts it fetches from are approved when you do.</p>
        <div class="actions">
          <button type="button" onClick={() => install(false)}>
            Cancel
          </button>
          <button type="button" class="primary" onClick={() => install(true)}>
            Install
          </button>
        </div>
      </div>
    </div>
  );
}
