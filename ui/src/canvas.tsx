// A canvas drawn as a board in SVG: groups behind, then the edges between the sides of
// their cards, then text, file and link cards. Dragging pans, the wheel zooms about
// the pointer, and the buttons (or + - 0 and the arrow keys) zoom, fit and pan. File
// cards lead to their file, and a card whose file is gone says so.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { bounds, edgeCurve, fit, pan, zoomAt, type View } from './canvasgeom';
import { routeHash } from './paths';

// A drag shorter than this is a click on what is under the pointer.
const dragSlop = 4;
const presets = new Set(['1', '2', '3', '4', '5', '6']);
const hex = /^#[0-9a-f]{3}([0-9a-f]{3})?$/i;

// The colour of a card or edge: a preset by its class, a hex colour as the stroke.
function tint(color: string | undefined): { cls: string; stroke?: string } {
  if (color && presets.has(color)) return { cls: ' cv-color-' + color };
  if (color && hex.test(color)) return { cls: ' cv-tinted', stroke: color };
  return { cls: '' };
}

export function CanvasBoard({ path, live }: { path: string; live: number }) {
  const [view, setView] = useState<api.CanvasView | null>(null);
  const [error, setError] = useState('');
  const [at, setAt] = useState<View | null>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const svg = useRef<SVGSVGElement>(null);
  const drag = useRef<{ id: number; x: number; y: number; from: View; moved: boolean } | null>(null);
  const swallowClick = useRef(false);

  useEffect(() => {
    api.canvas(path).then((r) => (r.ok ? (setView(r.value), setError('')) : setError(r.message)));
  }, [path, live]);
  useLayoutEffect(() => {
    const el = svg.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      setSize((s) => (s.w === r.width && s.h === r.height ? s : { w: r.width, h: r.height }));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [view !== null && (view.nodes?.length ?? 0) > 0]);

  const nodes = view?.nodes ?? [];
  const box = bounds(nodes);
  const fitted = () => fit(box, size.w, size.h);
  // The first view fits the board; a reload after a change keeps where the user was.
  useEffect(() => {
    if (!at && box && size.w > 0) setAt(fitted());
  }, [box?.x, box?.y, box?.width, box?.height, size.w, size.h]);

  if (error) return <p class="error" role="alert">{error}</p>;
  if (!view) return null;
  if (!nodes.length) return <p class="empty">This canvas is empty.</p>;

  const v = at ?? fitted();
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const groups = nodes.filter((n) => n.type === 'group');
  const cards = nodes.filter((n) => n.type !== 'group');
  const zoom = (factor: number) => setAt(zoomAt(v, factor, size.w / 2, size.h / 2));

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    drag.current = { id: e.pointerId, x: e.clientX, y: e.clientY, from: v, moved: false };
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    const [dx, dy] = [e.clientX - d.x, e.clientY - d.y];
    if (!d.moved && Math.hypot(dx, dy) < dragSlop) return;
    if (!d.moved) {
      d.moved = true;
      // Captured only once it is a drag, so a plain click still reaches the card.
      svg.current?.setPointerCapture(e.pointerId);
    }
    setAt(pan(d.from, dx, dy));
  };
  const onPointerUp = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    drag.current = null;
    if (d.moved) {
      swallowClick.current = true;
      svg.current?.releasePointerCapture(e.pointerId);
    }
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const r = svg.current!.getBoundingClientRect();
    const lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? size.h : 1;
    setAt(zoomAt(v, Math.exp(-e.deltaY * lines * 0.0015), e.clientX - r.left, e.clientY - r.top));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const step = 40;
    const moves: Record<string, [number, number]> = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (moves[e.key]) setAt(pan(v, ...moves[e.key]));
    else if (e.key === '+' || e.key === '=') zoom(1.25);
    else if (e.key === '-') zoom(0.8);
    else if (e.key === '0') setAt(fitted());
    else return;
    e.preventDefault();
  };

  return (
    <div class="canvas">
      <div class="toolbar canvas-tools">
        <button type="button" aria-label="Zoom out" onClick={() => zoom(0.8)}>
          −
        </button>
        <span class="meta" aria-live="polite" aria-label="Zoom">
          {Math.round(v.scale * 100)}%
        </span>
        <button type="button" aria-label="Zoom in" onClick={() => zoom(1.25)}>
          +
        </button>
        <button type="button" onClick={() => setAt(fitted())}>
          Fit
        </button>
      </div>
      <svg
        ref={svg}
        class="board"
        role="group"
        aria-label="Canvas board"
        tabIndex={0}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onWheel={onWheel}
        onKeyDown={onKeyDown}
        onClickCapture={(e) => {
          if (!swallowClick.current) return;
          swallowClick.current = false;
          e.preventDefault();
          e.stopPropagation();
        }}
      >
        <defs>
          <marker id="cv-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
            <path d="M 0 0 L 10 5 L 0 10 z" class="cv-arrowhead" />
          </marker>
        </defs>
        <g class="cv-world" transform={`translate(${v.tx} ${v.ty}) scale(${v.scale})`}>
          {groups.map((n) => {
            const t = tint(n.color);
            return (
              <g key={n.id} class={'cv-group' + t.cls}>
                <rect x={n.x} y={n.y} width={n.width} height={n.height} rx={8} stroke={t.stroke} />
                {n.label && (
                  <text x={n.x + 10} y={n.y - 8}>
                    {n.label}
                  </text>
                )}
              </g>
            );
          })}
          {(view.edges ?? []).map((e) => {
            const a = byId.get(e.fromNode);
            const b = byId.get(e.toNode);
            if (!a || !b) return null;
            const { d, mid } = edgeCurve(a, b, e.fromSide, e.toSide);
            const t = tint(e.color);
            return (
              <g key={e.id} class={'cv-edge' + t.cls}>
                <path
                  d={d}
                  stroke={t.stroke}
                  marker-end={e.toEnd === 'none' ? undefined : 'url(#cv-arrow)'}
                  marker-start={e.fromEnd === 'arrow' ? 'url(#cv-arrow)' : undefined}
                />
                {e.label && (
                  <text x={mid.x} y={mid.y - 6} text-anchor="middle">
                    {e.label}
                  </text>
                )}
              </g>
            );
          })}
          {cards.map((n) => {
            const broken = n.type === 'file' && n.target && !n.target.exists;
            const t = tint(n.color);
            const body = (
              <g class={'cv-node cv-' + n.type + (broken ? ' cv-broken' : '') + t.cls}>
                <rect x={n.x} y={n.y} width={n.width} height={n.height} rx={6} stroke={t.stroke} />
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
        </g>
      </svg>
    </div>
  );
}
