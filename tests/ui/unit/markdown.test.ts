import assert from 'node:assert/strict';
import { test } from 'node:test';
import { renderMarkdown } from '../../../ui/src/markdown';

test('markdown from a project file cannot put markup or script links into the page', () => {
  const cases: [string, RegExp, RegExp][] = [
    ['<script>alert(1)</script>', /&lt;script&gt;/, /<script/],
    ['<img src=x onerror=alert(1)>', /&lt;img/, /<img/],
    ['text <b onclick="x()">bold</b>', /&lt;b onclick/, /<b /],
    ['[go](javascript:alert(1))', /go/, /href/],
    ['[go](JaVaScRiPt:alert(1))', /go/, /href/],
    ['[go](javascript&#58;alert(1))', /go/, /href="javascript:/],
    ['![x](data:text/html,boom)', /x/, /<img/],
  ];
  for (const [src, shown, absent] of cases) {
    const html = renderMarkdown(src);
    assert.match(html, shown, src);
    assert.doesNotMatch(html, absent, src);
  }
});

test('markdown keeps ordinary links and formatting', () => {
  const html = renderMarkdown('# T\n\n*a* [site](https://example.org) [rel](notes/b.md) [top](#t)\n');
  assert.match(html, /<h1>T<\/h1>/);
  assert.match(html, /<em>a<\/em>/);
  assert.match(html, /href="https:\/\/example.org"/);
  assert.match(html, /href="notes\/b.md"/);
  assert.match(html, /href="#t"/);
});

test('a preview of a project file leads its links into the interface', () => {
  const from = '@home/docs/guide/intro.md';
  const html = renderMarkdown(
    [
      '# Getting started',
      '## Getting started',
      '## Why *zar*?',
      '[next](setup.md) [up](../index.md#top) [root](/README.md) [far](../../../../x.md) [space](my%20notes.txt)',
      '[folder](pics/) [here](./) [maybe](pics) [anchor](#why-zar) [web](https://example.org/a) [proto](//example.org) [mail](mailto:a@b.c)',
      '![shot](img/shot.png) ![anim](img/a.gif) ![remote](https://example.org/p.png) ![bad](javascript:x)',
    ].join('\n\n'),
    from,
  );
  for (const want of [
    '<h1 id="md-getting-started">',
    '<h2 id="md-getting-started-1">',
    '<h2 id="md-why-zar">',
    'href="#/file/%40home/docs/guide/setup.md" data-path="@home/docs/guide/setup.md"',
    'href="#/file/%40home/docs/index.md"',
    'href="#/file/%40home/README.md"',
    'href="#/file/%40home/x.md"',
    'href="#/file/%40home/docs/guide/my%20notes.txt"',
    'href="#/browse/%40home/docs/guide/pics"',
    'href="#/browse/%40home/docs/guide"',
    'href="#/file/%40home/docs/guide/pics" data-path="@home/docs/guide/pics"',
    'href="#why-zar" data-anchor="why-zar"',
    'href="https://example.org/a" target="_blank" rel="noopener noreferrer"',
    'href="//example.org" target="_blank"',
    'href="mailto:a@b.c" target="_blank"',
    // Drawn pictures at a preview's size; others whole through the content route.
    'src="/api/v1/render/%40home/docs/guide/img/shot.png?edge=1280"',
    'src="/api/v1/content/%40home/docs/guide/img/a.gif?length=33554432"',
    // The page loads no picture from elsewhere: it becomes a link to it.
    '<a href="https://example.org/p.png" target="_blank" rel="noopener noreferrer">remote</a>',
  ])
    assert.ok(html.includes(want), `${want}\n${html}`);
  assert.doesNotMatch(html, /javascript|<img[^>]*example\.org/);
});

test('a preview on another volume stays on that volume', () => {
  const html = renderMarkdown('[a](../b.md) [c](/c.md)', '@media/x/y.md');
  assert.match(html, /href="#\/file\/%40media\/b.md"/);
  assert.match(html, /href="#\/file\/%40media\/c.md"/);
});
