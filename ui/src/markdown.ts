// Markdown to HTML for previews and the About text. Raw HTML in the source is shown as
// text and links keep only safe schemes: the output goes into the page, and a project
// file must not be able to script it.
//
// A preview of a project file (given its path) also makes its links work inside the
// interface: a relative link opens the project file it names, a picture loads from the
// server, an outside address opens in a new tab, and "#anchor" reaches the heading of
// that name (headings get ids, prefixed so a heading cannot take the id of the page's
// own elements).
import { Marked, type Tokens } from 'marked';
import { originalURL, renderURL } from './api';
import { baseName, isRendered, routeHash, splitPath } from './paths';

const safeURL = /^(https?:|mailto:|#|\/|\.{0,2}\/|[^:]*$)/i;
const outside = /^(https?:|mailto:|\/\/)/i;

export const anchorPrefix = 'md-';

export function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

// A heading's anchor as documentation sites spell it: lower case, punctuation dropped,
// spaces as hyphens.
export function slug(text: string): string {
  return text
    .toLowerCase()
    .trim()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

export type LinkTarget =
  | { kind: 'anchor'; id: string }
  | { kind: 'outside'; href: string }
  | { kind: 'project'; path: string; folder: boolean }
  | { kind: 'none' };

// Where a link of a Markdown file leads: the file is at `at` (a volume path). A path
// starting with "/" is taken from the root of the file's volume; ".." stops there.
export function linkTarget(href: string, at: string): LinkTarget {
  const h = href.trim();
  if (!safeURL.test(h)) return { kind: 'none' };
  if (h.startsWith('#')) return { kind: 'anchor', id: decode(h.slice(1)) };
  if (outside.test(h)) return { kind: 'outside', href: h };
  const bare = h.replace(/[?#].*$/, '');
  const { volume, parts } = splitPath(at);
  const out = bare.startsWith('/') ? [] : parts.slice(0, -1);
  for (const p of bare.split('/')) {
    const name = decode(p);
    if (name === '' || name === '.') continue;
    if (name === '..') out.pop();
    else out.push(name);
  }
  const folder = bare === '' || /(^|\/)(\.\.?)?$/.test(bare);
  return { kind: 'project', path: ['@' + volume, ...out].join('/'), folder };
}

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// Set for the one synchronous parse that runs at a time.
let at: string | undefined;
let seen = new Map<string, number>();

const marked = new Marked({
  gfm: true,
  async: false,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHTML(token.text);
    },
    heading({ tokens, depth }: Tokens.Heading) {
      const inner = this.parser.parseInline(tokens);
      if (at === undefined) return `<h${depth}>${inner}</h${depth}>\n`;
      const plain = inner.replace(/<[^>]*>/g, '').replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e as string]!);
      const base = slug(plain);
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      const id = n === 0 ? base : `${base}-${n}`;
      return `<h${depth} id="${escapeHTML(anchorPrefix + id)}">${inner}</h${depth}>\n`;
    },
    link(token: Tokens.Link) {
      const text = this.parser.parseInline(token.tokens);
      if (!safeURL.test(token.href.trim())) return text;
      const title = token.title ? ` title="${escapeHTML(token.title)}"` : '';
      if (at === undefined) return `<a href="${escapeHTML(token.href)}"${title} rel="noopener noreferrer">${text}</a>`;
      const t = linkTarget(token.href, at);
      switch (t.kind) {
        case 'anchor':
          return `<a href="#${escapeHTML(encodeURIComponent(t.id))}" data-anchor="${escapeHTML(t.id)}"${title}>${text}</a>`;
        case 'outside':
          return `<a href="${escapeHTML(t.href)}"${title} target="_blank" rel="noopener noreferrer">${text}</a>`;
        case 'project': {
          const hash = routeHash(t.folder ? { view: 'browse', path: t.path, offset: 0, sort: '', order: '' } : { view: 'file', path: t.path });
          // A link without a trailing slash may still name a folder; the preview asks
          // the server when it is followed.
          const probe = t.folder ? '' : ` data-path="${escapeHTML(t.path)}"`;
          return `<a href="${escapeHTML(hash)}"${probe}${title}>${text}</a>`;
        }
      }
      return text;
    },
    image(token: Tokens.Image) {
      if (!safeURL.test(token.href.trim())) return escapeHTML(token.text);
      if (at === undefined) return `<img src="${escapeHTML(token.href)}" alt="${escapeHTML(token.text)}">`;
      const t = linkTarget(token.href, at);
      // The page loads pictures from its own server only; one from elsewhere is a
      // link to it.
      if (t.kind === 'outside') return `<a href="${escapeHTML(t.href)}" target="_blank" rel="noopener noreferrer">${escapeHTML(token.text || t.href)}</a>`;
      if (t.kind !== 'project' || t.folder) return escapeHTML(token.text);
      // Pictures the server draws come at a preview's size, so a large photo is not
      // cut off at the end of a content window.
      const src = isRendered(baseName(t.path)) ? renderURL(t.path, 1280) : originalURL(t.path);
      const title = token.title ? ` title="${escapeHTML(token.title)}"` : '';
      return `<img src="${escapeHTML(src)}" alt="${escapeHTML(token.text)}"${title}>`;
    },
  },
});

// The HTML of source; `from` is the volume path of the file it was read from, which
// turns on the links into the project.
export function renderMarkdown(source: string, from?: string): string {
  at = from;
  seen = new Map();
  try {
    return marked.parse(source) as string;
  } finally {
    at = undefined;
  }
}
