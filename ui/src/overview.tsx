// The overview: what the project holds (files, sizes, kinds, formats, top folders) from
// the statistics route and what happened in the last week from the activity and recent
// routes, drawn as SVG charts sized to the space they get.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { countOf, formatNumber, niceMax, perDay, topRows, type Day, type Measure, type Row } from './figures';
import { baseName, formatSize, formatTime, routeHash } from './paths';

// The width the element is laid out at, followed as the window changes.
function useWidth(): [RefObject<HTMLDivElement | null>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const watch = new ResizeObserver(() => setWidth(el.clientWidth));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return [ref, width];
}

const measureText = (r: Row) => `${countOf(r.files, 'file')} · ${formatSize(r.bytes)}`;

// Horizontal bars, one row each: the label, the bar scaled to the largest row, and the
// row's count and size.
function Bars({ label, rows, measure }: { label: string; rows: Row[]; measure: Measure }) {
  const [ref, width] = useWidth();
  const rowH = 26;
  const labelW = Math.min(150, Math.round(width * 0.3));
  const valueW = Math.min(150, Math.round(width * 0.34));
  const barW = Math.max(0, width - labelW - valueW - 16);
  const max = Math.max(1, ...rows.map((r) => r[measure]));
  const height = rows.length * rowH;
  return (
    <div class="chart" ref={ref}>
      {width > 0 && (
        <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={label}>
          <title>{label}</title>
          {rows.map((r, i) => {
            const y = i * rowH;
            const w = Math.max(r[measure] > 0 ? 2 : 0, (r[measure] / max) * barW);
            return (
              <g key={r.label} class="bar">
                <text x={labelW - 6} y={y + rowH / 2} text-anchor="end" dominant-baseline="middle">
                  {r.label.length > 22 ? r.label.slice(0, 21) + '…' : r.label}
                </text>
                <rect x={labelW} y={y + 5} width={w} height={rowH - 10} rx="3" />
                <text x={labelW + w + 6} y={y + rowH / 2} dominant-baseline="middle" class="value">
                  {measureText(r)}
                </text>
              </g>
            );
          })}
        </svg>
      )}
    </div>
  );
}

const dayLabel = (d: Date) => d.toLocaleDateString(undefined, { weekday: 'short' });

// Columns, one per day, with the day's count above and the weekday below.
function Columns({ label, days }: { label: string; days: Day[] }) {
  const [ref, width] = useWidth();
  const height = 150;
  const top = 18;
  const bottom = 22;
  const max = niceMax(Math.max(...days.map((d) => d.count)));
  const slot = width / Math.max(1, days.length);
  const plot = height - top - bottom;
  return (
    <div class="chart" ref={ref}>
      {width > 0 && (
        <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={label}>
          <title>{label}</title>
          <line class="axis" x1="0" x2={width} y1={top + plot} y2={top + plot} />
          {days.map((d, i) => {
            const h = (d.count / max) * plot;
            const x = i * slot + slot * 0.2;
            return (
              <g key={d.start.getTime()} class="bar">
                <title>{`${d.start.toLocaleDateString()}: ${d.unknown ? 'not known' : (d.partial ? 'at least ' : '') + countOf(d.count, 'file')}`}</title>
                <rect x={x} y={top + plot - h} width={slot * 0.6} height={h} rx="3" />
                <text x={x + slot * 0.3} y={top + plot - h - 4} text-anchor="middle" class="value">
                  {d.unknown ? '–' : formatNumber(d.count) + (d.partial ? '+' : '')}
                </text>
                <text x={x + slot * 0.3} y={height - 6} text-anchor="middle">
                  {dayLabel(d.start)}
                </text>
              </g>
            );
          })}
        </svg>
      )}
    </div>
  );
}

function Figure({ title, children, note }: { title: string; children: ComponentChildren; note?: string }) {
  return (
    <figure class="panel" aria-label={title}>
      <figcaption>
        <h2>{title}</h2>
        {note && <span class="meta">{note}</span>}
      </figcaption>
      {children}
    </figure>
  );
}

const kindLabels: Record<string, string> = { added: 'Added', changed: 'Changed', deleted: 'Deleted' };

export function Overview({ live }: { live: number }) {
  const [stats, setStats] = useState<api.Statistics | null>(null);
  const [activity, setActivity] = useState<api.Activity | null>(null);
  const [recent, setRecent] = useState<api.RecentFile[]>([]);
  const [error, setError] = useState('');
  const [measure, setMeasure] = useState<Measure>('files');

  useEffect(() => {
    Promise.all([api.stats(), api.activity(), api.recent()]).then(([s, a, r]) => {
      if (s.ok) setStats(s.value);
      if (a.ok) setActivity(a.value);
      if (r.ok) setRecent(r.value ?? []);
      const failed = [s, a, r].find((x) => !x.ok);
      setError(failed && !failed.ok ? failed.message : '');
    });
  }, [live]);

  const kinds: Row[] = stats
    ? [
        { label: 'Text', files: stats.textFiles, bytes: stats.textBytes },
        { label: 'Binary', files: stats.binaryFiles, bytes: stats.binaryBytes },
      ]
    : [];
  const formats = topRows(
    (stats?.extensions ?? []).map((e) => ({ label: e.extension || '(none)', files: e.files, bytes: e.bytes })),
    measure,
    10,
  );
  const folders = topRows(
    (stats?.folders ?? []).map((f) => ({ label: baseName(f.path), files: f.files, bytes: f.bytes })),
    measure,
    8,
  );
  // The recent route answers at most 100 files.
  const capped = recent.length >= 100;
  const days = perDay(
    recent.map((r) => r.firstSeen),
    new Date(),
    7,
    capped,
  );
  const by = measure === 'files' ? 'by number of files' : 'by size';

  return (
    <section class="overview">
      <div class="toolbar">
        <h1 class="title">Overview</h1>
        <span class="grow" />
        <span class="meta">Charts</span>
        <button type="button" aria-pressed={measure === 'files'} onClick={() => setMeasure('files')}>
          By files
        </button>
        <button type="button" aria-pressed={measure === 'bytes'} onClick={() => setMeasure('bytes')}>
          By size
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {stats && (
        <dl class="totals" aria-label="Totals">
          <div>
            <dt>Files</dt>
            <dd>{formatNumber(stats.files)}</dd>
          </div>
          <div>
            <dt>Folders</dt>
            <dd>{formatNumber(stats.directories)}</dd>
          </div>
          <div>
            <dt>Size</dt>
            <dd>{formatSize(stats.bytes)}</dd>
          </div>
          <div>
            <dt>Lines of text</dt>
            <dd>{formatNumber(stats.lines)}</dd>
          </div>
          {!!stats.links && (
            <div>
              <dt>Links</dt>
              <dd>{formatNumber(stats.links)}</dd>
            </div>
          )}
          <div>
            <dt>Last scan</dt>
            <dd>{formatTime(stats.scannedAt) || 'never'}</dd>
          </div>
        </dl>
      )}
      {stats && stats.files === 0 && <p class="empty">No files are indexed yet. A scan reads the project's files.</p>}
      <div class="panels">
        {stats && stats.files > 0 && (
          <>
            <Figure title="Kinds" note={by}>
              <Bars label={`Kinds ${by}`} rows={topRows(kinds, measure, 2)} measure={measure} />
            </Figure>
            <Figure title="Formats" note={by}>
              <Bars label={`Formats ${by}`} rows={formats} measure={measure} />
            </Figure>
            {folders.length > 0 && (
              <Figure title="Top level" note={by}>
                <Bars label={`Top level ${by}`} rows={folders} measure={measure} />
              </Figure>
            )}
          </>
        )}
        {activity && (
          <Figure title="Last 7 days" note={`since ${formatTime(activity.since)}`}>
            <p class="activity-counts">
              {countOf(activity.added, 'file')} added, {formatNumber(activity.changed)} changed, {formatNumber(activity.deleted)} deleted
            </p>
            <Columns label="Files new to the index by day" days={days} />
            <p class="meta">
              Files new to the index by day{capped ? ', from the 100 newest (+: at least, –: not known)' : ''}; the first scan counts here but not as added.
            </p>
            {(activity.samples ?? []).length > 0 && (
              <ul class="samples" aria-label="Latest changes">
                {(activity.samples ?? []).map((s) => (
                  <li key={s.kind + s.path + s.at}>
                    <span class={'kind kind-' + s.kind}>{kindLabels[s.kind] ?? s.kind}</span>{' '}
                    {s.kind === 'deleted' ? <span>{s.name}</span> : <a href={routeHash({ view: 'file', path: s.path })}>{s.name}</a>}
                    <span class="meta"> · {formatTime(s.at)}</span>
                  </li>
                ))}
              </ul>
            )}
          </Figure>
        )}
        {stats && (stats.largestFiles ?? []).length > 0 && (
          <Figure title="Largest files">
            <ol class="largest">
              {(stats.largestFiles ?? []).map((f) => (
                <li key={f.path}>
                  <a href={routeHash({ view: 'file', path: f.path })}>{f.name}</a>
                  <span class="meta"> · {formatSize(f.size)}</span>
                </li>
              ))}
            </ol>
          </Figure>
        )}
      </div>
    </section>
  );
}
