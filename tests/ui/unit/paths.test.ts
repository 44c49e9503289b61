import assert from 'node:assert/strict';
import { test } from 'node:test';
import { crumbs, parentOf, parseRoute, previewKind, routeHash, volumePath, type Route } from '../../../ui/src/paths';

test('paths: bare paths mean the home volume; crumbs and parents stay on the volume', () => {
  assert.equal(volumePath('notes/a.txt'), '@home/notes/a.txt');
  assert.equal(volumePath('/@media/x//y/'), '@media/x/y');
  assert.deepEqual(crumbs('@media/a/b'), [
    { name: 'media', path: '@media' },
    { name: 'a', path: '@media/a' },
    { name: 'b', path: '@media/a/b' },
  ]);
  assert.equal(parentOf('@media/a/b'), '@media/a');
  assert.equal(parentOf('@media'), '@media');
});

test('routes survive a round trip through the address, odd names included', () => {
  const routes: Route[] = [
    { view: 'browse', path: '@home', offset: 0, sort: '', order: '' },
    { view: 'browse', path: '@home/a b/#1?x&y=%', offset: 200, sort: 'size', order: 'desc' },
    { view: 'file', path: '@media/Ünïcode/naïve 100%.md' },
    { view: 'search', q: 'type:md size:1KB.. "a&b"', offset: 100 },
    { view: 'trash' },
  ];
  for (const r of routes) assert.deepEqual(parseRoute(routeHash(r)), r, routeHash(r));
  // An address the interface does not know opens the home folder.
  assert.deepEqual(parseRoute('#/nowhere'), routes[0]);
  assert.deepEqual(parseRoute(''), routes[0]);
  assert.equal((parseRoute('#/browse/%40home?offset=-5') as { offset: number }).offset, 0);
});

test('preview kind follows the record, and pictures get no made-up preview', () => {
  const cases: [string, string, string, string][] = [
    ['a.md', 'text/markdown', 'text', 'markdown'],
    ['a.txt', 'text/plain', 'text', 'text'],
    ['c.json', 'application/json', '', 'text'],
    ['s.mp3', 'audio/mpeg', 'audio', 'audio'],
    ['v.mp4', 'video/mp4', 'video', 'video'],
    ['p.png', 'image/png', 'image', 'none'],
    ['d.pdf', 'application/pdf', 'pdf', 'none'],
    ['blob', 'application/octet-stream', 'binary', 'none'],
    // A managed link reads as text, but is never opened in the editor.
    ['to-readme', 'application/vnd.zar.link+json', 'text', 'link'],
  ];
  for (const [name, mime, kind, want] of cases) assert.equal(previewKind({ name, mime, kind }), want, name);
});
