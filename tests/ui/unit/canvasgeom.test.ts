import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bounds, edgeCurve, facingSides, fit, maxScale, minScale, pan, zoomAt, type View } from '../../../ui/src/canvasgeom';

const onScreen = (v: View, x: number, y: number) => ({ x: x * v.scale + v.tx, y: y * v.scale + v.ty });

test('the first view shows the whole board centred, never larger than life', () => {
  const box = bounds([
    { x: -100, y: 0, width: 200, height: 50 },
    { x: 900, y: 400, width: 100, height: 100 },
  ])!;
  assert.deepEqual(box, { x: -100, y: 0, width: 1100, height: 500 });
  const v = fit(box, 600, 400, 20);
  const [a, b] = [onScreen(v, box.x, box.y), onScreen(v, box.x + box.width, box.y + box.height)];
  assert.ok(a.x >= 20 - 1e-9 && a.y >= 20 - 1e-9 && b.x <= 580 + 1e-9 && b.y <= 380 + 1e-9, JSON.stringify([a, b]));
  assert.ok(Math.abs(a.x + b.x - 600) < 1e-9 && Math.abs(a.y + b.y - 400) < 1e-9, 'centred');
  // A small board is drawn at its own size, in the middle.
  const small = fit({ x: 10, y: 10, width: 100, height: 50 }, 600, 400);
  assert.equal(small.scale, 1);
  assert.deepEqual(onScreen(small, 60, 35), { x: 300, y: 200 });
  // Before the screen is measured, or with nothing to show, the view is the identity.
  assert.deepEqual(fit(null, 600, 400), { tx: 0, ty: 0, scale: 1 });
  assert.deepEqual(fit(box, 0, 0), { tx: 0, ty: 0, scale: 1 });
  assert.equal(bounds([]), null);
});

test('zooming keeps the point under the pointer in place and stays within its limits', () => {
  const v: View = { tx: 30, ty: -20, scale: 0.5 };
  const under = { x: (200 - v.tx) / v.scale, y: (150 - v.ty) / v.scale };
  for (const factor of [2, 0.5, 1.25]) {
    const z = zoomAt(v, factor, 200, 150);
    const p = onScreen(z, under.x, under.y);
    assert.ok(Math.abs(p.x - 200) < 1e-9 && Math.abs(p.y - 150) < 1e-9, `factor ${factor}`);
  }
  assert.equal(zoomAt(v, 1000, 0, 0).scale, maxScale);
  assert.equal(zoomAt(v, 1e-6, 0, 0).scale, minScale);
  // At a limit a further zoom moves nothing.
  const top = zoomAt(v, 1000, 5, 5);
  assert.deepEqual(zoomAt(top, 2, 100, 100), top);
  assert.deepEqual(pan(v, 10, -5), { tx: 40, ty: -25, scale: 0.5 });
});

test('an edge leaves and enters by the sides that face each other, or by those it names', () => {
  const a = { x: 0, y: 0, width: 200, height: 60 };
  const cases: [{ x: number; y: number }, [string, string]][] = [
    [{ x: 400, y: 0 }, ['right', 'left']],
    [{ x: -400, y: 10 }, ['left', 'right']],
    [{ x: 0, y: 300 }, ['bottom', 'top']],
    [{ x: 50, y: -200 }, ['top', 'bottom']],
    // Wide cards side by side but further apart down than across: by their sizes, down.
    [{ x: 150, y: 100 }, ['bottom', 'top']],
  ];
  for (const [at, want] of cases) assert.deepEqual(facingSides(a, { ...at, width: 200, height: 60 }), want, JSON.stringify(at));
  const b = { x: 400, y: 0, width: 200, height: 60 };
  assert.match(edgeCurve(a, b).d, /^M 200 30 C .* 400 30$/);
  assert.match(edgeCurve(a, b, 'bottom', 'top').d, /^M 100 60 C .* 500 0$/);
  // A side the format does not know falls back to the facing one.
  assert.match(edgeCurve(a, b, 'middle').d, /^M 200 30 /);
  assert.deepEqual(edgeCurve(a, b).mid, { x: 300, y: 30 });
});
