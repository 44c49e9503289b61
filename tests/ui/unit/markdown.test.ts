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
