// The geometry of a drawn canvas: the box around its cards, the view (a scale and an
// offset from canvas to screen pixels) that fits it, panning and zooming about a point,
// and where an edge leaves and enters its cards.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// screen = canvas * scale + (tx, ty)
export interface View {
  tx: number;
  ty: number;
  scale: number;
}

export type Side = 'top' | 'right' | 'bottom' | 'left';
export interface Point {
  x: number;
  y: number;
}

export const minScale = 0.05;
export const maxScale = 4;
const clampScale = (s: number) => Math.min(maxScale, Math.max(minScale, Number.isFinite(s) && s > 0 ? s : 1));

export function bounds(boxes: Box[]): Box | null {
  if (!boxes.length) return null;
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  const right = Math.max(...boxes.map((b) => b.x + Math.max(0, b.width)));
  const bottom = Math.max(...boxes.map((b) => b.y + Math.max(0, b.height)));
  return { x, y, width: right - x, height: bottom - y };
}

// The whole box in a screen of w by h pixels, centred, never drawn larger than life.
export function fit(box: Box | null, w: number, h: number, pad = 24): View {
  if (!box || w <= 0 || h <= 0) return { tx: 0, ty: 0, scale: 1 };
  const scale = clampScale(Math.min(1, (w - 2 * pad) / Math.max(1, box.width), (h - 2 * pad) / Math.max(1, box.height)));
  return { scale, tx: w / 2 - (box.x + box.width / 2) * scale, ty: h / 2 - (box.y + box.height / 2) * scale };
}

export function pan(v: View, dx: number, dy: number): View {
  return { ...v, tx: v.tx + dx, ty: v.ty + dy };
}

// Zooms by factor, keeping the canvas point under the screen point (px, py) in place.
export function zoomAt(v: View, factor: number, px: number, py: number): View {
  const scale = clampScale(v.scale * factor);
  const k = scale / v.scale;
  return { scale, tx: px - (px - v.tx) * k, ty: py - (py - v.ty) * k };
}

export function sidePoint(b: Box, side: Side): Point {
  switch (side) {
    case 'top':
      return { x: b.x + b.width / 2, y: b.y };
    case 'bottom':
      return { x: b.x + b.width / 2, y: b.y + b.height };
    case 'left':
      return { x: b.x, y: b.y + b.height / 2 };
    case 'right':
      return { x: b.x + b.width, y: b.y + b.height / 2 };
  }
}

const sides = new Set(['top', 'right', 'bottom', 'left']);
const asSide = (s: string | undefined): Side | null => (s && sides.has(s) ? (s as Side) : null);

// The sides of a and b that face each other: along the axis on which the cards lie
// further apart, measured against their sizes.
export function facingSides(a: Box, b: Box): [Side, Side] {
  const dx = b.x + b.width / 2 - (a.x + a.width / 2);
  const dy = b.y + b.height / 2 - (a.y + a.height / 2);
  const across = Math.abs(dx) / Math.max(1, a.width + b.width);
  const down = Math.abs(dy) / Math.max(1, a.height + b.height);
  if (across >= down) return dx >= 0 ? ['right', 'left'] : ['left', 'right'];
  return dy >= 0 ? ['bottom', 'top'] : ['top', 'bottom'];
}

const outward: Record<Side, Point> = { top: { x: 0, y: -1 }, bottom: { x: 0, y: 1 }, left: { x: -1, y: 0 }, right: { x: 1, y: 0 } };

// An edge as a curve leaving each card straight out of its side: the side the edge
// names, else the facing one. Answers the SVG path and the curve's midpoint for its label.
export function edgeCurve(a: Box, b: Box, fromSide?: string, toSide?: string): { d: string; mid: Point } {
  const [fa, fb] = facingSides(a, b);
  const [sa, sb] = [asSide(fromSide) ?? fa, asSide(toSide) ?? fb];
  const p = sidePoint(a, sa);
  const q = sidePoint(b, sb);
  const reach = Math.max(30, Math.hypot(q.x - p.x, q.y - p.y) / 3);
  const c1 = { x: p.x + outward[sa].x * reach, y: p.y + outward[sa].y * reach };
  const c2 = { x: q.x + outward[sb].x * reach, y: q.y + outward[sb].y * reach };
  const mid = { x: (p.x + 3 * c1.x + 3 * c2.x + q.x) / 8, y: (p.y + 3 * c1.y + 3 * c2.y + q.y) / 8 };
  const n = (v: number) => Math.round(v * 10) / 10;
  return { d: `M ${n(p.x)} ${n(p.y)} C ${n(c1.x)} ${n(c1.y)} ${n(c2.x)} ${n(c2.y)} ${n(q.x)} ${n(q.y)}`, mid };
}
