import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { MenuFile } from '../../../ui/src/api';
import { addEntry, menuTarget, moveBookmark, moveNode, removeNode, renameGroup } from '../../../ui/src/menulayout';

test('menu entries lead to the screens this interface has, and to nothing else', () => {
  const cases: [string | undefined, string | null][] = [
    ['/files', '#/browse/%40home'],
    ['/trash', '#/trash'],
    ['/about', 'about'],
    ['/#/browse/%40home/notes?offset=100', '#/browse/%40home/notes?offset=100'],
    ['/#/file/%40media/a.md', '#/file/%40media/a.md'],
    ['/#/search?q=x', '#/search?q=x'],
    ['/#/trash', '#/trash'],
    ['/', '#/overview'],
    ['/scan', '#/scan'],
    ['/config', '#/config'],
    ['/#/overview', '#/overview'],
    ['/#/scanner', null],
    ['/sync', '#/sync'],
    ['/#/sync', '#/sync'],
    ['/#/syncing', null],
    ['/tags', '#/tags'],
    ['/canvases', '#/canvases'],
    ['/types/note', '#/types/note'],
    ['/types/note/x', null],
    ['/#/tags/abc', '#/tags/abc'],
    ['/#/types/article?sort=title', '#/types/article?sort=title'],
    ['/#/canvases?offset=25', '#/canvases?offset=25'],
    ['/#/tagsx', null],
    ['/extensions/x', '#/extension-views/x/main'],
    ['/extensions/x/board', '#/extension-views/x/board'],
    ['/extensions/x/a/b', null],
    ['/plugin-panels/zar.vectors/workshop', '#/plugin-panels/zar.vectors/workshop'],
    ['/plugin-panels/zar.vectors', null],
    ['/plugin-admin/zar.media/main', null],
    ['/extensions', '#/extensions'],
    ['/#/extensions', '#/extensions'],
    ['/plugins', '#/plugins'],
    ['/plugin-jobs', '#/plugin-jobs'],
    ['/#/plugins/zar.sync.webdav', '#/plugins/zar.sync.webdav'],
    ['/#/plugins/a/b', null],
    ['/#/plugin-jobsx', null],
    ['/#/collections', '#/collections'],
    ['/#/collections/news', '#/collections/news'],
    ['/#/collections/a/b', null],
    ['/#/catalogs?q=harbour', '#/catalogs?q=harbour'],
    ['/#/catalogsx', null],
    ['/#/preview/%40home/g.tprev', '#/preview/%40home/g.tprev'],
    ['/#/preview/', null],
    ['/#/nowhere', null],
    ['/#/trashcan', null],
    ['/notes', null],
    [undefined, null],
  ];
  for (const [href, want] of cases) assert.equal(menuTarget(href), want, String(href));
});

const file = (): MenuFile => ({
  v: 1,
  bar: [{ id: 'files' }, { group: 'group:make', label: 'Make', items: [{ id: 'canvases' }, { id: 'type:note' }] }],
  menu: [{ id: 'trash' }, { id: 'about' }, { id: 'bookmarks' }],
  hidden: ['sync'],
  bookmarks: [
    { id: 'b1', title: 'one', href: '/#/trash' },
    { id: 'b2', title: 'two', href: '/#/trash' },
  ],
});

test('removed destinations are hidden so they stay removed; edits leave their input alone', () => {
  const f = file();
  const a = removeNode(f, { list: 'menu', at: [0] });
  assert.deepEqual(a.menu?.map((n) => n.id), ['about', 'bookmarks']);
  assert.deepEqual(a.hidden, ['sync', 'trash']);
  assert.deepEqual(f, file());

  // Still listed elsewhere: not hidden.
  const twice = addEntry(f, 'bar', 'about');
  assert.deepEqual(removeNode(twice, { list: 'menu', at: [1] }).hidden, ['sync']);

  // A group takes its members with it.
  const g = removeNode(f, { list: 'bar', at: [1] });
  assert.deepEqual(g.bar, [{ id: 'files' }]);
  assert.deepEqual(g.hidden, ['sync', 'canvases', 'type:note']);

  // Adding a hidden destination takes it off the hidden list.
  const back = addEntry(a, 'menu', 'trash');
  assert.deepEqual(back.menu?.map((n) => n.id), ['about', 'bookmarks', 'trash']);
  assert.deepEqual(back.hidden, ['sync']);
});

test('moves stay within their list and group; renames touch one group', () => {
  const f = file();
  assert.deepEqual(moveNode(f, { list: 'bar', at: [1, 1] }, -1).bar?.[1].items, [{ id: 'type:note' }, { id: 'canvases' }]);
  assert.deepEqual(moveNode(f, { list: 'menu', at: [0] }, -1), f);
  assert.deepEqual(moveNode(f, { list: 'menu', at: [2] }, 1), f);
  assert.deepEqual(moveBookmark(f, 'b2', -1).bookmarks?.map((b) => b.id), ['b2', 'b1']);
  assert.deepEqual(moveBookmark(f, 'b2', 1), f);
  const r = renameGroup(f, { list: 'bar', at: [1] }, 'Build');
  assert.equal(r.bar?.[1].label, 'Build');
  assert.equal(f.bar?.[1].label, 'Make');
});
