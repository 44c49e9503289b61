// A canvas drawn read-only as SVG: groups behind, then the edges between node
// centres, then text, file and link cards. File cards lead to their file, and a card
// whose file is gone says so.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { routeHash } from './paths';

export function CanvasBoard({ path, live }: { path: string; live: number }) {
  const [view, setView] = useState<api.CanvasView | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api.canvas(path).then((r) => (r.ok ? (setView(r.value), setError('')) : setError(r.message)));
  }, [path, live]);
  if (error) return <p class="error" role="alert">{error}</p>;
  if (!view) return null;
  const nodes = view.nodes ?? [];
  if (!nodes.length) return <p class="empty">This canvas is empty.</p>;
  const pad = 20;
  const minX = Math.min(...nodes.map((n) => n.x)) - pad;
  const minY = Math.min(...nodes.map((n) => n.y)) - pad;
  const maxX = Math.max(...nodes.map((n) => n.x + n.width)) + pad;
  const maxY = Math.max(...nodes.map((n) => n.y + n.height)) + pad;
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const centre = (n: api.CanvasNode) => [n.x + n.width / 2, n.y + n.height / 2];
  const ordered = [...nodes.filter((n) => n.type === 'group'), ...nodes.filter((n) => n.type !== 'group')];

  return (
    <div class="canvas">
      <svg viewBox={`${minX} ${minY} ${maxX - minX} ${maxY - minY}`} role="img" aria-label="Canvas">
        {ordered
          .filter((n) => n.type === 'group')
          .map((n) => (
            <g key={n.id} class="cv-group">
              <rect x={n.x} y={n.y} width={n.width} height={n.height} rx={8} />
              {n.label && (
                <text x={n.x + 10} y={n.y + 18}>
                  {n.label}
                </text>
              )}
            </g>
          ))}
        {(view.edges ?? []).map((e) => {
          const a = byId.get(e.fromNode);
          const b = byId.get(e.toNode);
          if (!a || !b) return null;
          const [x1, y1] = centre(a);
          const [x2, y2] = centre(b);
          return (
            <g key={e.id} class="cv-edge">
              <line x1={x1} y1={y1} x2={x2} y2={y2} />
              {e.label && (
                <text x={(x1 + x2) / 2} y={(y1 + y2) / 2 - 6} text-anchor="middle">
                  {e.label}
                </text>
              )}
            </g>
          );
        })}
        {ordered
          .filter((n) => n.type !== 'group')
          .map((n) => {
            const broken = n.type === 'file' && n.target && !n.target.exists;
            const body = (
              <g class={'cv-node cv-' + n.type + (broken ? ' cv-broken' : '')}>
                <rect x={n.x} y={n.y} width={n.width} height={n.height} rx={6} />
                <foreignObject x={n.x} y={n.y} width={n.width} height={n.height}>
                  <div class="cv-body">
                    {n.type === 'text' && n.text}
                    {n.type === 'file' && (broken ? `${n.file} (missing)` : n.file)}
                    {n.type === 'link' && n.url}
                  </div>
                </foreignObject>
              </g>
            );
            if (n.type === 'file' && n.target?.exists) return <a key={n.id} href={routeHash({ view: 'file', path: n.target.path })}>{body}</a>;
            if (n.type === 'link' && n.url && /^https?:/i.test(n.url)) return <a key={n.id} href={n.url} target="_blank" rel="noopener noreferrer">{body}</a>;
            return <g key={n.id}>{body}</g>;
          })}
      </svg>
    </div>
  );
}
