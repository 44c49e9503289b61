import assert from 'node:assert/strict';
import { test } from 'node:test';
import { countText } from '../../../ui/src/paths';
import { pagesFor, placeOf, scrollToShow, visibleRows } from '../../../ui/src/rowwindow';
import { keptIn, rangeIndexes, renamedIn, toggled, withRange, without } from '../../../ui/src/selection';

test('the window draws the rows on screen plus the margin, clamped to the listing', () => {
  const cases: [string, [number, number, number, number, number], { start: number; end: number }][] = [
    ['listing below the fold top', [-300, 800, 40, 1024, 5], { start: 0, end: 18 }],
    ['scrolled into the middle', [4000, 800, 40, 1024, 5], { start: 95, end: 125 }],
    ['at the very end', [40 * 1024 - 800, 800, 40, 1024, 5], { start: 999, end: 1024 }],
    ['scrolled past the end', [1e6, 800, 40, 1024, 5], { start: 1024, end: 1024 }],
    ['fewer rows than fit', [0, 800, 40, 9, 5], { start: 0, end: 9 }],
    ['an empty listing', [0, 800, 40, 0, 5], { start: 0, end: 0 }],
    ['listing entirely below the viewport', [-2000, 800, 40, 100, 5], { start: 0, end: 5 }],
  ];
  for (const [what, args, want] of cases) assert.deepEqual(visibleRows(...args), want, what);
});

test('pages are fetched for the file rows of the window only', () => {
  // 30 folders first, then pages of 100 files.
  assert.deepEqual(pagesFor({ start: 0, end: 25 }, 30, 100), [], 'folders only');
  assert.deepEqual(pagesFor({ start: 20, end: 40 }, 30, 100), [0]);
  assert.deepEqual(pagesFor({ start: 120, end: 140 }, 30, 100), [0, 1], 'a window across a page boundary');
  assert.deepEqual(pagesFor({ start: 130, end: 230 }, 30, 100), [1]);
  assert.deepEqual(pagesFor({ start: 0, end: 0 }, 0, 100), []);
  assert.deepEqual(placeOf(29, 30, 100), { dir: 29 });
  assert.deepEqual(placeOf(30, 30, 100), { page: 0, at: 0 });
  assert.deepEqual(placeOf(1053, 30, 100), { page: 10, at: 23 });
});

test('a row is scrolled into view with the least movement', () => {
  // Rows start at y 200; the viewport shows 0..800 of the page.
  assert.equal(scrollToShow(3, 40, 200, 0, 800), null, 'on screen');
  assert.equal(scrollToShow(20, 40, 200, 0, 800), 200 + 21 * 40 - 800, 'below: its bottom edge at the viewport bottom');
  assert.equal(scrollToShow(2, 40, 200, 1000, 800), 280, 'above: its top edge at the viewport top');
});

test('selection: toggles, ranges either way, renames keep the tick, gone rows leave', () => {
  let sel = toggled(new Set(), 'a');
  sel = toggled(sel, 'b');
  assert.deepEqual([...toggled(sel, 'a')], ['b']);
  assert.deepEqual(rangeIndexes(5, 2), [2, 3, 4, 5]);
  assert.deepEqual(rangeIndexes(2, 2), [2]);
  assert.deepEqual([...withRange(new Set(['x']), ['c', null, 'd'])].sort(), ['c', 'd', 'x'], 'unloaded rows are skipped');
  const renamed = renamedIn(new Set(['@home/a.txt', '@home/b.txt']), '@home/a.txt', '@home/z.txt');
  assert.deepEqual([...renamed].sort(), ['@home/b.txt', '@home/z.txt']);
  assert.deepEqual([...renamedIn(new Set(['x']), 'y', 'z')], ['x'], 'an unticked rename changes nothing');
  assert.deepEqual([...without(new Set(['a', 'b', 'c']), ['a', 'c'])], ['b']);
  assert.deepEqual([...keptIn(new Set(['a', 'b']), ['b', 'q'])], ['b']);
});

test('counts use digit grouping and the singular for one', () => {
  const grouped = new Intl.NumberFormat().format(1234);
  assert.equal(countText(1, 'file', 'files'), '1 file');
  assert.equal(countText(0, 'file', 'files'), '0 files');
  assert.equal(countText(2, 'folder', 'folders'), '2 folders');
  assert.equal(countText(1234, 'file', 'files'), `${grouped} files`);
  assert.notEqual(grouped, '1234', 'the default locale groups thousands');
});
