// Scan: start a scan of a volume, follow it as it runs (the live stream's scan events,
// with the status route read as well while it runs, since a slow stream may drop
// events), the last result, and the volume settings that decide what a scan reads.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { connectEvents } from './events';
import { countOf, formatNumber } from './figures';
import { formatTime } from './paths';
import { notify } from './widgets';

const phases: Record<string, string> = { count: 'Counting files', done: 'Done' };
const phaseText = (p: string) => phases[p] ?? (p ? p[0].toUpperCase() + p.slice(1) : 'Starting');

function seconds(ms: number): string {
  return ms < 1000 ? `${formatNumber(ms)} ms` : `${new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(ms / 1000)} s`;
}

function Progress({ s }: { s: api.ScanStatus }) {
  const known = s.total > 0;
  return (
    <div class="scan-progress" aria-label="Scan progress">
      <p>
        <strong>Scanning</strong> · {phaseText(s.phase)} · {known ? `${formatNumber(s.files)} of ${countOf(s.total, 'file')}` : countOf(s.files, 'file')}
        {' · '}
        {countOf(s.directories, 'folder')}
        <span class="meta"> · {seconds(s.elapsedMs)}</span>
      </p>
      {known ? <progress max={s.total} value={Math.min(s.files, s.total)} aria-label="Files scanned" /> : <progress aria-label="Files scanned" />}
      {s.current && <p class="meta current">{s.current}</p>}
    </div>
  );
}

function Result({ s, project }: { s: api.ScanStatus | null; project: api.ProjectInfo | null }) {
  if (s?.startedAt && !s.scanning) {
    if (s.error)
      return (
        <p class="error" role="alert">
          The last scan, started {formatTime(s.startedAt)}, failed: {s.error}
        </p>
      );
    return (
      <div class="scan-result" aria-label="Last scan">
        <p>
          Last scan finished {formatTime(s.finishedAt)} in {seconds(s.elapsedMs)}: {countOf(s.files, 'file')} in {countOf(s.directories, 'folder')}.
        </p>
        <p class="meta">
          {formatNumber(s.inspected)} read again, {formatNumber(s.skipped)} unchanged since the scan before.
        </p>
      </div>
    );
  }
  if (!project) return null;
  return (
    <div class="scan-result" aria-label="Last scan">
      <p>{project.scannedAt ? `The home volume was last scanned ${formatTime(project.scannedAt)}.` : 'The home volume has not been scanned yet.'}</p>
      {project.scanInterrupted && <p class="error">The first scan did not finish: the index is incomplete until a scan completes.</p>}
    </div>
  );
}

export function Scan({ canScan }: { canScan: boolean }) {
  const [status, setStatus] = useState<api.ScanStatus | null>(null);
  const [project, setProject] = useState<api.ProjectInfo | null>(null);
  const [volumes, setVolumes] = useState<api.VolumeSettings[]>([]);
  const [error, setError] = useState('');
  const scanning = !!status?.scanning;
  const was = useRef(false);

  const loadSettings = () => {
    api.projectSettings().then((r) => r.ok && setProject(r.value));
    api.volumeSettings().then((r) => (r.ok ? setVolumes(r.value ?? []) : setError(r.message)));
  };
  const poll = () => api.scanStatus().then((r) => r.ok && setStatus(r.value));
  useEffect(() => {
    poll();
    loadSettings();
    return connectEvents(
      (name, data) => name === 'scan' && setStatus(data as api.ScanStatus),
      () => {},
    );
  }, []);
  useEffect(() => {
    // The end of a scan changes the volumes' counts and times.
    if (was.current && !scanning) loadSettings();
    was.current = scanning;
    if (!scanning) return;
    const t = setInterval(poll, 500);
    return () => clearInterval(t);
  }, [scanning]);

  const start = async (volume: string) => {
    const r = await api.startScan(volume);
    if (r.ok) setStatus(r.value);
    else if (r.status === 409) {
      notify('A scan is already running; it is shown here.');
      poll();
    } else notify(r.message, true);
  };

  return (
    <section class="scan">
      <div class="toolbar">
        <h1 class="title">Scan</h1>
        <span class="grow" />
        {canScan && (
          <button type="button" class="primary" disabled={scanning} onClick={() => start('home')}>
            {scanning ? 'Scanning…' : 'Scan now'}
          </button>
        )}
      </div>
      {!canScan && <p class="meta">Your account may not start scans.</p>}
      <div class="panel" role="status" aria-live="polite">
        {scanning && status ? <Progress s={status} /> : <Result s={status} project={project} />}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <h2 class="subtitle">Scan settings</h2>
      <p class="meta">What each volume's scan reads and how it keeps its index, as the project's configuration sets it.</p>
      <div class="table-wrap">
        <table class="settings" aria-label="Volumes">
          <thead>
            <tr>
              <th scope="col">Volume</th>
              <th scope="col">State</th>
              <th scope="col">Files</th>
              <th scope="col">Last scanned</th>
              <th scope="col">Folder</th>
              <th scope="col">Index</th>
              <th scope="col">Writes</th>
              {canScan && <th scope="col"><span class="hidden-label">Scan</span></th>}
            </tr>
          </thead>
          <tbody>
            {volumes.map((v) => (
              <tr key={v.id}>
                <th scope="row">{v.home ? `${v.id} (home)` : v.name ? `${v.id} (${v.name})` : v.id}</th>
                <td>{v.state || ''}</td>
                <td class="num">{formatNumber(v.files ?? 0)}</td>
                <td>{formatTime(v.scannedAt) || 'never'}</td>
                <td class="path">{v.path || v.kind || ''}</td>
                <td>{v.home ? 'shared' : v.indexMode || 'shared'}</td>
                <td>{v.readOnly ? 'read-only' : 'allowed'}</td>
                {canScan && (
                  <td class="act">
                    <button type="button" disabled={scanning || v.state === 'offline'} onClick={() => start(v.id)} aria-label={`Scan ${v.id}`}>
                      Scan
                    </button>
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {project && (
        <p class="meta">
          Media work (thumbnails, conversions) runs {project.workersInProcess ? 'inside the server' : `in ${countOf(project.workers, 'worker process', 'worker processes')}`}.
        </p>
      )}
    </section>
  );
}
