// A site tree (.sitetree): compile it with progress, open the compiled pages, and
// preview it live. The site routes name home files by their plain relative path.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { splitPath } from './paths';
import { notify } from './widgets';

export function sitePath(path: string): string {
  const { volume, parts } = splitPath(path);
  return volume === 'home' ? parts.join('/') : path;
}

export function SitePanel({ path, canWrite }: { path: string; canWrite: boolean }) {
  const tree = sitePath(path);
  const [status, setStatus] = useState<api.CompileStatus | null>(null);
  const [running, setRunning] = useState(false);
  const [preview, setPreview] = useState(false);
  const refresh = () => api.compileStatus(tree).then((r) => r.ok && setStatus(r.value));
  useEffect(() => {
    refresh();
  }, [path]);

  const compile = async () => {
    setRunning(true);
    // The compile answers when it is done; its progress is read from the status route.
    const poll = setInterval(refresh, 400);
    const r = await api.compile(tree);
    clearInterval(poll);
    setRunning(false);
    await refresh();
    if (!r.ok) return notify(r.message, true);
    const warnings = r.value.warnings?.length ?? 0;
    notify(`Site compiled into ${r.value.out}${warnings ? ` with ${warnings} warning${warnings === 1 ? '' : 's'}` : ''}.`);
  };

  const op = status?.operation;
  const first = status?.stamp?.pages?.[0]?.path;
  return (
    <div class="site" aria-label="Site">
      <div class="toolbar">
        <strong>Site</strong>
        <span class="meta">
          {status && (status.present ? (status.stale ? `compiled into ${status.out}; sources changed since` : `compiled into ${status.out}, up to date`) : 'not compiled yet')}
        </span>
        <span class="grow" />
        {canWrite && (
          <button type="button" class="primary" onClick={compile} disabled={running}>
            {running ? 'Compiling…' : 'Compile site'}
          </button>
        )}
        {status?.present && first && (
          <a class="button" href={api.siteURL(first)} target="_blank" rel="noopener">
            Open compiled site
          </a>
        )}
        <button type="button" aria-pressed={preview} onClick={() => setPreview(!preview)}>
          Live preview
        </button>
        <a class="button" href={api.liveURL(tree)} target="_blank" rel="noopener">
          Open live preview
        </a>
      </div>
      {running && op && (
        <div class="compile-progress">
          <span class="meta">{op.phase}</span>
          <progress max={Math.max(1, op.total)} value={op.completed} />
        </div>
      )}
      {preview && <iframe class="live" title="Live preview" src={api.liveURL(tree)} />}
    </div>
  );
}
