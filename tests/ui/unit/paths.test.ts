import assert from 'node:assert/strict';
import { test } from 'node:test';
import { coverFolder, coverIndex, crumbs, parentOf, parseRoute, pictureEdge, previewKind, routeHash, volumePath, type Route } from '../../../ui/src/paths';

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
    { view: 'search', q: 'tide', offset: 0, sort: 'size', order: 'desc' },
    { view: 'trash' },
    { view: 'tags', id: '' },
    { view: 'tags', id: 'a/b c' },
    { view: 'docs', type: 'article', offset: 25, sort: 'title', order: 'asc', q: 'a&b', facet: 'categories', value: 'x=y&z' },
    { view: 'docs', type: 'note', offset: 0, sort: '', order: '', q: '', facet: '', value: '' },
    { view: 'canvases', offset: 50, sort: 'nodes', order: 'desc', broken: '1' },
    { view: 'overview' },
    { view: 'scan' },
    { view: 'config' },
    { view: 'plugins', id: '' },
    { view: 'plugins', id: 'zar.odd/id 1' },
    { view: 'plugin-jobs' },
    { view: 'extensions' },
    { view: 'sync' },
    { view: 'preview', path: '@media/games/odd #1?.tprev' },
    { view: 'collections', path: '' },
    { view: 'collections', path: 'news' },
    { view: 'catalogs', q: '' },
    { view: 'catalogs', q: 'harbour & "keeper"' },
  ];
  for (const r of routes) assert.deepEqual(parseRoute(routeHash(r)), r, routeHash(r));
  // An address the interface does not know opens the home folder.
  assert.deepEqual(parseRoute('#/nowhere'), routes[0]);
  assert.deepEqual(parseRoute(''), routes[0]);
  assert.equal((parseRoute('#/browse/%40home?offset=-5') as { offset: number }).offset, 0);
  // A listing without its type, or a tag id that is no escape, is no address of ours.
  for (const bad of ['#/types', '#/types/', '#/tags/%E0%A4%A', '#/canvases/x', '#/preview', '#/preview/']) assert.deepEqual(parseRoute(bad), routes[0], bad);
  // A value without the field it filters is dropped.
  assert.equal((parseRoute('#/types/article?value=x') as { value: string }).value, '');
});

test('preview kind follows the record', () => {
  const cases: [string, string, string, string][] = [
    ['a.md', 'text/markdown', 'text', 'markdown'],
    ['a.txt', 'text/plain', 'text', 'text'],
    ['c.json', 'application/json', '', 'text'],
    ['s.mp3', 'audio/mpeg', 'audio', 'audio'],
    ['v.mp4', 'video/mp4', 'video', 'video'],
    ['p.PNG', 'image/png', 'image', 'picture'],
    ['a.gif', 'image/gif', 'image', 'picture'],
    ['h.heic', 'image/heic', 'image', 'picture'],
    // The server draws no SVG: it is the text it is made of.
    ['v.svg', 'image/svg+xml', '', 'text'],
    ['d.pdf', 'application/pdf', 'pdf', 'pdf'],
    ['blob', 'application/octet-stream', 'binary', 'none'],
    ['x.tar.gz', 'application/x-gzip', 'binary', 'none'],
    ['m.HTML', 'text/html', 'text', 'html'],
    ['page', 'application/xhtml+xml', 'text', 'html'],
    // A managed link reads as text, but is never opened in the editor.
    ['to-readme', 'application/vnd.zar.link+json', 'text', 'link'],
  ];
  for (const [name, mime, kind, want] of cases) assert.equal(previewKind({ name, mime, kind }), want, name);
});

test('render edge: the longer side in device pixels, within what the server draws', () => {
  assert.equal(pictureEdge(1000, 600, 1), 1000);
  assert.equal(pictureEdge(300, 700, 2), 1400);
  assert.equal(pictureEdge(400.2, 10, 1), 401);
  assert.equal(pictureEdge(3000, 2000, 3), 4096);
  assert.equal(pictureEdge(0, 0, 0), 1);
});

test('covers: looked up by volume path, newest last; the home root is the empty folder', () => {
  const index = coverIndex({
    '@home/pics': ['@home/pics/a.png', '@home/pics/b.png'],
    trips: ['trips/x.jpg'],
    '': ['top.png'],
    '@home/none': [],
    '@home/null': null,
  });
  assert.deepEqual([...index], [
    ['@home/pics', '@home/pics/b.png'],
    ['@home/trips', '@home/trips/x.jpg'],
    ['@home', '@home/top.png'],
  ]);
  assert.equal(coverIndex(null).size, 0);
  assert.equal(coverFolder('@home'), '');
  assert.equal(coverFolder('@home/pics'), '@home/pics');
  assert.equal(coverFolder('@media'), '@media');
});

test('a recording gets the player this browser can play, by its type or by what its name implies', () => {
  // A browser that plays Ogg and MPEG audio and WebM video, nothing else.
  const plays = new Set(['audio/ogg', 'audio/mpeg', 'video/webm']);
  const canPlay = (t: string) => plays.has(t);
  const cases: [string, string, string][] = [
    // The index names an Ogg file by its first bytes, which say neither sound nor picture.
    ['tone.ogg', 'application/ogg', 'audio'],
    ['s.mp3', 'audio/mpeg', 'audio'],
    // The type says audio, but only the name's type plays.
    ['t.oga', 'audio/x-vorbis', 'audio'],
    ['v.webm', 'audio/webm', 'video'],
    // Nothing plays: offered for download, not a dead player.
    ['w.wma', 'audio/x-ms-wma', 'none'],
    ['m.mkv', 'video/x-matroska', 'none'],
    // A program's source is no MPEG stream, whatever the type table says.
    ['main.ts', 'video/mp2t', 'text'],
  ];
  for (const [name, mime, want] of cases) assert.equal(previewKind({ name, mime, kind: name.endsWith('.ts') ? 'text' : 'binary' }, canPlay), want, name);
  assert.equal(previewKind({ name: 'tone.ogg', mime: 'application/ogg' }), 'audio', 'judged by its name without a browser');
});
