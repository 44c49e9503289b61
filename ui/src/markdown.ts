// Markdown to HTML for previews and the About text. Raw HTML in the source is shown as
// text and links keep only safe schemes: the output goes into the page, and a project
// file must not be able to script it.
import { Marked, type Tokens } from 'marked';

const safeURL = /^(https?:|mailto:|#|\/|\.{0,2}\/|[^:]*$)/i;

export function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

const marked = new Marked({
  gfm: true,
  async: false,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHTML(token.text);
    },
    link(token: Tokens.Link) {
      const text = this.parser.parseInline(token.tokens);
      if (!safeURL.test(token.href.trim())) return text;
      const title = token.title ? ` title="${escapeHTML(token.title)}"` : '';
      return `<a href="${escapeHTML(token.href)}"${title} rel="noopener noreferrer">${text}</a>`;
    },
    image(token: Tokens.Image) {
      if (!safeURL.test(token.href.trim())) return escapeHTML(token.text);
      return `<img src="${escapeHTML(token.href)}" alt="${escapeHTML(token.text)}">`;
    },
  },
});

export function renderMarkdown(source: string): string {
  return marked.parse(source) as string;
}
