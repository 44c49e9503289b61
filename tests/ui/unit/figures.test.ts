import assert from 'node:assert/strict';
import { test } from 'node:test';
import { changes } from '../../../ui/src/settings';
import { countOf, niceMax, perDay, topRows } from '../../../ui/src/figures';

test('counts use the locale separators and the singular for one', () => {
  const sep = new Intl.NumberFormat().format(1234);
  const cases: [number, string, string | undefined, string][] = [
    [0, 'file', undefined, '0 files'],
    [1, 'file', undefined, '1 file'],
    [2, 'folder', undefined, '2 folders'],
    [1234, 'file', undefined, `${sep} files`],
    [1, 'worker process', 'worker processes', '1 worker process'],
    [3, 'worker process', 'worker processes', '3 worker processes'],
    [NaN, 'file', undefined, '0 files'],
  ];
  for (const [n, one, many, want] of cases) assert.equal(countOf(n, one, many), want, `${n} ${one}`);
});

test('a chart keeps its largest rows and sums the rest into one, so the whole still adds up', () => {
  const rows = ['.a', '.b', '.c', '.d', '.e'].map((label, i) => ({ label, files: 10 - i, bytes: i * 100 }));
  const byFiles = topRows(rows, 'files', 3);
  assert.deepEqual(byFiles.map((r) => r.label), ['.a', '.b', '3 others']);
  assert.deepEqual([byFiles[2].files, byFiles[2].bytes], [8 + 7 + 6, 200 + 300 + 400]);
  const total = (rs: typeof rows) => rs.reduce((s, r) => s + r.files, 0);
  assert.equal(total(byFiles), total(rows));
  // Another measure reorders; few enough rows are all kept, ties in label order.
  assert.deepEqual(topRows(rows, 'bytes', 5).map((r) => r.label), ['.e', '.d', '.c', '.b', '.a']);
  assert.deepEqual(topRows([{ label: 'b', files: 1, bytes: 0 }, { label: 'a', files: 1, bytes: 0 }], 'files', 2).map((r) => r.label), ['a', 'b']);
  assert.deepEqual(topRows([], 'files', 3), []);
});

test('activity falls on local days of the last week; outside or unreadable times do not count', () => {
  const now = new Date(2026, 2, 29, 10, 0); // a Sunday that begins summer time in much of Europe
  const at = (d: number, h: number) => new Date(2026, 2, d, h, 30).toISOString();
  const days = perDay([at(29, 0), at(29, 9), at(23, 23), at(22, 12), at(30, 1), 'soon', undefined, at(26, 12)], now);
  assert.equal(days.length, 7);
  assert.deepEqual(days.map((d) => d.start.getDate()), [23, 24, 25, 26, 27, 28, 29]);
  assert.deepEqual(days.map((d) => d.count), [1, 0, 0, 1, 0, 0, 2]);
  assert.ok(days.every((d) => !d.partial && !d.unknown));
  // Only the newest of more: the day of the oldest is a lower bound, the days before it unknown.
  const capped = perDay([at(29, 9), at(26, 12), at(27, 1)], now, 7, true);
  assert.deepEqual(capped.map((d) => (d.unknown ? '?' : d.count + (d.partial ? '+' : ''))), ['?', '?', '?', '1+', '1', '0', '1']);
  // Even the oldest falls before the window: every day in it is counted in full.
  assert.ok(perDay([at(1, 9), at(28, 9)], now, 7, true).every((d) => !d.unknown && !d.partial));
});

test('chart scales end on a round number at or above the largest value', () => {
  const cases: [number, number][] = [[0, 1], [1, 1], [3, 5], [7, 10], [10, 10], [11, 20], [230, 500], [0.3, 0.5]];
  for (const [max, want] of cases) assert.equal(niceMax(max), want, String(max));
});

test('a settings save sends only what changed', () => {
  const read = { name: 'P', keys: { layoutCycle: 'mod+\\', screenshot: 'mod+shift+s' } };
  assert.deepEqual(changes(read, structuredClone(read)), {});
  assert.deepEqual(changes(read, { ...read, name: '' }), { name: '' });
  assert.deepEqual(changes(read, { name: 'P', keys: { ...read.keys, screenshot: 'mod+k' } }), { keys: { screenshot: 'mod+k' } });
});
