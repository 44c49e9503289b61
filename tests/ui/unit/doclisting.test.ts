import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { CanvasSummary, DocSummary, DocType } from '../../../ui/src/api';
import { canvasPage, cellText, effectiveSort, listingQuery, nextSort } from '../../../ui/src/doclisting';

const article: DocType = { id: 'article', extension: '.article', facets: ['categories', 'authors'], sort: 'published' };
const docs = (over: object = {}) => ({ view: 'docs' as const, type: 'article', offset: 0, sort: '', order: '', q: '', facet: '', value: '', ...over });

test('a column sorts ascending first, times newest first, and the same column turns round', () => {
  const cases: [{ sort: string; order: string }, string, { sort: string; order: string }][] = [
    [{ sort: 'modified', order: 'desc' }, 'title', { sort: 'title', order: 'asc' }],
    [{ sort: 'title', order: 'asc' }, 'title', { sort: 'title', order: 'desc' }],
    [{ sort: 'title', order: 'desc' }, 'title', { sort: 'title', order: 'asc' }],
    [{ sort: 'title', order: 'asc' }, 'modified', { sort: 'modified', order: 'desc' }],
  ];
  for (const [from, key, want] of cases) assert.deepEqual(nextSort(from, key), want, `${JSON.stringify(from)} ${key}`);
  // Without a sort in the address the type's own applies, descending as the server does.
  assert.deepEqual(effectiveSort({ sort: '', order: '' }, article), { sort: 'published', order: 'desc' });
  assert.deepEqual(effectiveSort({ sort: '', order: '' }), { sort: 'modified', order: 'desc' });
  assert.deepEqual(effectiveSort({ sort: 'title', order: 'bogus' }, article), { sort: 'title', order: 'desc' });
});

test('a page asks for its sort, offset, words and only a facet the type has', () => {
  const q = listingQuery(docs({ offset: 50, q: '  harbour ', facet: 'categories', value: '_none' }), article);
  assert.deepEqual(Object.fromEntries(q), { sort: 'published', order: 'desc', offset: '50', limit: '25', q: 'harbour', categories: '_none' });
  // "broken" or any key the type does not facet on is not sent as a filter.
  for (const facet of ['status', 'broken', 'sort']) {
    const got = Object.fromEntries(listingQuery(docs({ facet, value: 'x' }), article));
    assert.deepEqual(Object.keys(got).sort(), ['limit', 'offset', 'order', 'sort'], facet);
  }
  assert.equal(listingQuery(docs({ facet: 'authors', value: '' }), article).has('authors'), false);
});

test('cells show list values joined, core keys from the summary, nothing for what is missing', () => {
  const d: DocSummary = {
    path: '@home/a.article',
    name: 'a.article',
    title: '',
    blocks: 3,
    modified: '2026-01-01T00:00:00Z',
    values: { authors: ['Ann', 'Bo'], status: 'draft' },
    props: { language: 'en' },
  };
  const cases: [string, string][] = [
    ['title', 'a.article'],
    ['authors', 'Ann, Bo'],
    ['status', 'draft'],
    ['language', 'en'],
    ['blocks', '3'],
    ['broken', '0'],
    ['categories', ''],
    ['file', 'a.article'],
  ];
  for (const [key, want] of cases) assert.equal(cellText(d, key), want, key);
});

test('canvases sort with a steady tie order, filter by broken references and page', () => {
  const c = (name: string, nodes: number, broken: number, modified: string): CanvasSummary => ({ path: '@home/' + name, name, nodes, edges: 0, broken, modified });
  const list = [c('b.canvas', 2, 0, '2026-01-02T00:00:00Z'), c('A.canvas', 2, 1, '2026-01-03T00:00:00Z'), c('c.canvas', 9, 0, '2026-01-01T00:00:00Z')];
  const names = (over: object) => canvasPage(list, { view: 'canvases', offset: 0, sort: '', order: '', broken: '', ...over }).rows.map((r) => r.name);
  assert.deepEqual(names({}), ['A.canvas', 'b.canvas', 'c.canvas'], 'newest first by default');
  assert.deepEqual(names({ sort: 'name', order: 'asc' }), ['A.canvas', 'b.canvas', 'c.canvas'], 'names ignore case');
  // Equal counts keep path order in both directions.
  assert.deepEqual(names({ sort: 'nodes', order: 'asc' }), ['A.canvas', 'b.canvas', 'c.canvas']);
  assert.deepEqual(names({ sort: 'nodes', order: 'desc' }), ['c.canvas', 'A.canvas', 'b.canvas']);
  assert.deepEqual(names({ broken: '1' }), ['A.canvas']);
  assert.deepEqual(names({ broken: '0', sort: 'name', order: 'asc' }), ['b.canvas', 'c.canvas']);

  const many = Array.from({ length: 30 }, (_, i) => c(`n${String(i).padStart(2, '0')}.canvas`, i, 0, '2026-01-01T00:00:00Z'));
  const page2 = canvasPage(many, { view: 'canvases', offset: 25, sort: 'name', order: 'asc', broken: '' });
  assert.equal(page2.total, 30);
  assert.deepEqual(page2.rows.map((r) => r.name), ['n25.canvas', 'n26.canvas', 'n27.canvas', 'n28.canvas', 'n29.canvas']);
});
