// Writes the map's font glyphs into ../dist/glyphs/<font>/<first>-<last>.pbf, the
// signed-distance-field ranges the map library asks its style's glyph URL for, so no
// label ever needs a font server. The glyphs are drawn from the Noto Sans faces of
// @fontsource/noto-sans at 24 px with a 3 px border, the layout the library expects.
import opentype from 'opentype.js';
import { existsSync, mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const fontName = 'Noto Sans Regular';
const files = join(here, 'node_modules', '@fontsource', 'noto-sans', 'files');
// Each range is drawn from the subset files that hold its characters, first match wins.
const ranges = [
  [0, ['latin']],
  [256, ['latin-ext', 'latin']],
  [768, ['greek', 'latin-ext']],
  [1024, ['cyrillic', 'cyrillic-ext']],
  [8192, ['latin', 'latin-ext']],
];
const size = 24;
const border = 3;
const radius = 8;
const cutoff = 0.25;
// The library places a glyph's top relative to this line above the baseline.
const ascent = 26;

export function writeGlyphs(outRoot) {
  const dir = join(outRoot, 'glyphs', fontName);
  const stamp = statSync(fileURLToPath(import.meta.url)).mtimeMs;
  const last = join(dir, `${ranges[ranges.length - 1][0]}-${ranges[ranges.length - 1][0] + 255}.pbf`);
  if (existsSync(last) && statSync(last).mtimeMs >= stamp) return;
  mkdirSync(dir, { recursive: true });
  const faces = new Map();
  const face = (subset) => {
    if (!faces.has(subset)) {
      const bytes = readFileSync(join(files, `noto-sans-${subset}-400-normal.woff`));
      faces.set(subset, opentype.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)));
    }
    return faces.get(subset);
  };
  for (const [first, subsets] of ranges) {
    const glyphs = [];
    for (let cp = first; cp < first + 256; cp++) {
      for (const s of subsets) {
        const g = drawGlyph(face(s), cp);
        if (g) {
          glyphs.push(g);
          break;
        }
      }
    }
    const range = `${first}-${first + 255}`;
    const target = join(dir, `${range}.pbf`);
    writeFileSync(target + '.tmp', encodeRange(range, glyphs));
    renameSync(target + '.tmp', target);
  }
}

function drawGlyph(font, cp) {
  const index = font.charToGlyphIndex(String.fromCodePoint(cp));
  if (!index && cp !== 32) return null;
  const glyph = font.glyphs.get(index);
  const advance = Math.round((glyph.advanceWidth ?? 0) * (size / font.unitsPerEm));
  const segments = flatten(glyph.getPath(0, 0, size).commands);
  if (!segments.length) return { id: cp, width: 0, height: 0, left: 0, top: -ascent, advance, bitmap: null };
  let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
  for (const [ax, ay, bx, by] of segments) {
    x1 = Math.min(x1, ax, bx);
    y1 = Math.min(y1, ay, by);
    x2 = Math.max(x2, ax, bx);
    y2 = Math.max(y2, ay, by);
  }
  const left = Math.floor(x1), top = Math.floor(y1);
  const width = Math.ceil(x2) - left, height = Math.ceil(y2) - top;
  const w = width + 2 * border, h = height + 2 * border;
  const bitmap = new Uint8Array(w * h);
  for (let j = 0; j < h; j++) {
    const py = top - border + j + 0.5;
    for (let i = 0; i < w; i++) {
      const px = left - border + i + 0.5;
      let best = Infinity, winding = 0;
      for (const [ax, ay, bx, by] of segments) {
        const dx = bx - ax, dy = by - ay;
        const len = dx * dx + dy * dy;
        const t = len ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len)) : 0;
        const ex = ax + t * dx - px, ey = ay + t * dy - py;
        best = Math.min(best, ex * ex + ey * ey);
        // Non-zero winding along a ray to the right of the pixel.
        if (ay <= py ? by > py : by <= py) {
          const cross = ax + ((py - ay) / (by - ay)) * dx;
          if (cross > px) winding += by > ay ? 1 : -1;
        }
      }
      const d = Math.sqrt(best) * (winding ? -1 : 1);
      bitmap[j * w + i] = Math.max(0, Math.min(255, Math.round(255 - 255 * (d / radius + cutoff))));
    }
  }
  // Screen y grows downwards; the record's top is measured upwards from the baseline.
  return { id: cp, width, height, left, top: -top - ascent, advance, bitmap };
}

// The outline as straight segments [ax, ay, bx, by], curves cut into eight pieces.
function flatten(commands) {
  const out = [];
  let sx = 0, sy = 0, x = 0, y = 0;
  const to = (nx, ny) => {
    if (nx !== x || ny !== y) out.push([x, y, nx, ny]);
    x = nx;
    y = ny;
  };
  for (const c of commands) {
    if (c.type === 'M') {
      if (x !== sx || y !== sy) to(sx, sy);
      sx = x = c.x;
      sy = y = c.y;
    } else if (c.type === 'L') {
      to(c.x, c.y);
    } else if (c.type === 'Q' || c.type === 'C') {
      const x0 = x, y0 = y;
      for (let k = 1; k <= 8; k++) {
        const t = k / 8, u = 1 - t;
        if (c.type === 'Q') to(u * u * x0 + 2 * u * t * c.x1 + t * t * c.x, u * u * y0 + 2 * u * t * c.y1 + t * t * c.y);
        else
          to(
            u * u * u * x0 + 3 * u * u * t * c.x1 + 3 * u * t * t * c.x2 + t * t * t * c.x,
            u * u * u * y0 + 3 * u * u * t * c.y1 + 3 * u * t * t * c.y2 + t * t * t * c.y,
          );
      }
    } else if (c.type === 'Z') {
      to(sx, sy);
    }
  }
  if (x !== sx || y !== sy) to(sx, sy);
  return out;
}

// The glyphs protocol buffer: glyphs { fontstack stacks = 1 }, fontstack { name = 1,
// range = 2, glyph glyphs = 3 }, glyph { id = 1, bitmap = 2, width = 3, height = 4,
// left = 5 (sint32), top = 6 (sint32), advance = 7 }.
function encodeRange(range, glyphs) {
  const stack = [field(1, text(fontName)), field(2, text(range))];
  for (const g of glyphs) {
    const parts = [varintField(1, g.id)];
    if (g.bitmap) parts.push(field(2, g.bitmap));
    parts.push(varintField(3, g.width), varintField(4, g.height), varintField(5, zigzag(g.left)), varintField(6, zigzag(g.top)), varintField(7, g.advance));
    stack.push(field(3, concat(parts)));
  }
  return field(1, concat(stack));
}

const text = (s) => new TextEncoder().encode(s);
const zigzag = (n) => (n << 1) ^ (n >> 31);

function varint(n) {
  const out = [];
  n >>>= 0;
  while (n > 127) {
    out.push((n & 127) | 128);
    n >>>= 7;
  }
  out.push(n);
  return Uint8Array.from(out);
}

const varintField = (num, n) => concat([varint(num << 3), varint(n)]);
const field = (num, bytes) => concat([varint((num << 3) | 2), varint(bytes.length), bytes]);

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
