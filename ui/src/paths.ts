// Project paths as the interface shows them, and the hash routes that name a screen.
// Every path the server hands out is a volume path ("@home/notes/a.txt"); a bare path
// means the home volume.

export interface Crumb {
  name: string;
  path: string;
}

export function splitPath(path: string): { volume: string; parts: string[] } {
  let rest = path.replace(/^\/+/, '');
  let volume = 'home';
  if (rest.startsWith('@')) {
    const slash = rest.indexOf('/');
    volume = slash < 0 ? rest.slice(1) : rest.slice(1, slash);
    rest = slash < 0 ? '' : rest.slice(slash + 1);
  }
  return { volume, parts: rest.split('/').filter((p) => p !== '') };
}

export function volumePath(path: string): string {
  const { volume, parts } = splitPath(path);
  return ['@' + volume, ...parts].join('/');
}

export function crumbs(path: string): Crumb[] {
  const { volume, parts } = splitPath(path);
  const out: Crumb[] = [{ name: volume, path: '@' + volume }];
  let cur = '@' + volume;
  for (const p of parts) {
    cur += '/' + p;
    out.push({ name: p, path: cur });
  }
  return out;
}

export function parentOf(path: string): string {
  const { volume, parts } = splitPath(path);
  return ['@' + volume, ...parts.slice(0, -1)].join('/');
}

export function baseName(path: string): string {
  const { volume, parts } = splitPath(path);
  return parts.length ? parts[parts.length - 1] : volume;
}

export function joinPath(dir: string, name: string): string {
  return volumePath(dir) + '/' + name.replace(/^\/+/, '');
}

// The extension of a file name as types are matched by it: from its last dot, lower-cased.
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot).toLowerCase();
}

// A path for a URL: each element escaped, the slashes kept.
export function encodePath(path: string): string {
  return path.split('/').map(encodeURIComponent).join('/');
}

// A field's key shown as a label where its type names none: "geom_type" reads "Geom type",
// in the capitalised form the named labels have.
export function keyLabel(key: string): string {
  const words = key.replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function formatSize(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, n | 0)} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

const counts = new Intl.NumberFormat();

// A count with the locale's digit grouping and the word's singular for exactly one:
// countText(1, 'file', 'files') is "1 file", countText(1234, ...) "1,234 files" in English.
export function countText(n: number, one: string, many: string): string {
  return `${counts.format(n)} ${n === 1 ? one : many}`;
}

export function formatTime(iso: string | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971) return '';
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export type Route =
  | { view: 'browse'; path: string; offset: number; sort: string; order: string }
  | { view: 'file'; path: string }
  | { view: 'search'; q: string; offset: number; sort?: string; order?: string; mode?: 'meaning' }
  | { view: 'trash' }
  | DocRoute
  | { view: 'overview' }
  | { view: 'scan' }
  | { view: 'config' }
  | { view: 'plugins'; id: string }
  | { view: 'plugin-jobs' }
  | { view: 'extensions' }
  | { view: 'panel'; plugin: string; panel: string }
  | { view: 'plugin-viewer'; plugin: string; viewer: string; path: string }
  | { view: 'extension-view'; id: string; ext: string }
  | { view: 'extension-viewer'; id: string; viewer: string; path: string }
  | { view: 'sync' }
  | { view: 'maps' }
  | { view: 'preview'; path: string }
  | { view: 'collections'; path: string }
  | { view: 'catalogs'; q: string };


export const pageSize = 100;

export function parseRoute(hash: string): Route {
  const text = hash.replace(/^#/, '');
  const q = text.indexOf('?');
  const where = q < 0 ? text : text.slice(0, q);
  const params = new URLSearchParams(q < 0 ? '' : text.slice(q + 1));
  const offset = Math.max(0, parseInt(params.get('offset') ?? '', 10) || 0);
  const doc = parseDocRoute(where, params, offset);
  if (doc) return doc;
  const panel = /^\/plugin-panels\/([^/]+)\/([^/]+)$/.exec(where);
  if (panel) return { view: 'panel', plugin: decodeURIComponent(panel[1]), panel: decodeURIComponent(panel[2]) };
  const pluginViewer = /^\/plugin-viewers\/([^/]+)\/([^/]+)\/(.+)$/.exec(where);
  if (pluginViewer)
    return { view: 'plugin-viewer', plugin: decodeURIComponent(pluginViewer[1]), viewer: decodeURIComponent(pluginViewer[2]), path: volumePath(decodeURIComponent(pluginViewer[3])) };
  const extView = /^\/extension-views\/([^/]+)\/([^/]+)$/.exec(where);
  if (extView) return { view: 'extension-view', id: decodeURIComponent(extView[1]), ext: decodeURIComponent(extView[2]) };
  const extViewer = /^\/extension-viewers\/([^/]+)\/([^/]+)\/(.+)$/.exec(where);
  if (extViewer) return { view: 'extension-viewer', id: decodeURIComponent(extViewer[1]), viewer: decodeURIComponent(extViewer[2]), path: volumePath(decodeURIComponent(extViewer[3])) };
  // An executable preview of a file, and the web collections with the definition open.
  const run = /^\/(preview|collections|catalogs)(?:\/(.*))?$/.exec(where);
  if (run?.[1] === 'catalogs') return { view: 'catalogs', q: params.get('q') ?? '' };
  if (run) {
    const rest = run[2] ? decodeURIComponent(run[2]) : '';
    if (run[1] === 'collections') return { view: 'collections', path: rest };
    if (rest) return { view: 'preview', path: volumePath(rest) };
  }
  const m = /^\/(browse|file|search|trash|overview|scan|config|plugins|plugin-jobs|extensions|sync|maps)(?:\/(.*))?$/.exec(where);
  const rest = m?.[2] ? decodeURIComponent(m[2]) : '';
  switch (m?.[1]) {
    case 'file':
      if (rest) return { view: 'file', path: volumePath(rest) };
      break;
    case 'search': {
      // The name order is the default, and an address without a sort says nothing of one.
      const sort = params.get('sort');
      const order = params.get('order');
      const meaning = params.get('mode') === 'meaning' ? { mode: 'meaning' as const } : {};
      return { view: 'search', q: params.get('q') ?? '', offset, ...(sort ? { sort } : {}), ...(order ? { order } : {}), ...meaning };
    }
    case 'trash':
      return { view: 'trash' };
    case 'plugins':
      return { view: 'plugins', id: rest };
    case 'plugin-jobs':
    case 'extensions':
      return { view: m[1] };
    case 'overview':
    case 'scan':
    case 'config':
    case 'sync':
    case 'maps':
      return { view: m[1] };
    case 'browse':
      return {
        view: 'browse',
        path: volumePath(rest || '@home'),
        offset,
        sort: params.get('sort') ?? '',
        order: params.get('order') ?? '',
      };
  }
  return { view: 'browse', path: '@home', offset: 0, sort: '', order: '' };
}

// Leads on from the address `from` to another screen, as a link does, unless the user has
// already gone elsewhere: the answer that decided it may come after they moved on, before
// the screen they moved to has started its own loading.
export function leadOn(from: string, to: Route): void {
  if (location.hash === from) location.replace(routeHash(to));
}

export function routeHash(r: Route): string {
  const params = new URLSearchParams();
  switch (r.view) {
    case 'file':
      return '#/file/' + encodePath(r.path);
    case 'trash':
      return '#/trash';
    case 'plugins':
      return '#/plugins' + (r.id ? '/' + encodeURIComponent(r.id) : '');
    case 'plugin-jobs':
    case 'extensions':
      return '#/' + r.view;
    case 'panel':
      return `#/plugin-panels/${encodeURIComponent(r.plugin)}/${encodeURIComponent(r.panel)}`;
    case 'plugin-viewer':
      return `#/plugin-viewers/${encodeURIComponent(r.plugin)}/${encodeURIComponent(r.viewer)}/${encodeURIComponent(r.path)}`;
    case 'extension-view':
      return `#/extension-views/${encodeURIComponent(r.id)}/${encodeURIComponent(r.ext)}`;
    case 'extension-viewer':
      return `#/extension-viewers/${encodeURIComponent(r.id)}/${encodeURIComponent(r.viewer)}/${encodeURIComponent(r.path)}`;
    case 'preview':
      return '#/preview/' + encodePath(r.path);
    case 'collections':
      return '#/collections' + (r.path ? '/' + encodePath(r.path) : '');
    case 'catalogs':
      return '#/catalogs' + (r.q ? '?' + new URLSearchParams({ q: r.q }).toString() : '');
    case 'tags':
    case 'docs':
    case 'canvases':
      return docRouteHash(r);
    case 'overview':
    case 'scan':
    case 'config':
    case 'sync':
    case 'maps':
      return '#/' + r.view;
    case 'search':
      params.set('q', r.q);
      if (r.offset > 0) params.set('offset', String(r.offset));
      if (r.sort) params.set('sort', r.sort);
      if (r.order) params.set('order', r.order);
      if (r.mode) params.set('mode', r.mode);
      return '#/search?' + params.toString();
    case 'browse': {
      if (r.offset > 0) params.set('offset', String(r.offset));
      if (r.sort) params.set('sort', r.sort);
      if (r.order) params.set('order', r.order);
      const s = params.toString();
      return '#/browse/' + encodePath(r.path) + (s ? '?' + s : '');
    }
  }
}

export interface FileRecord {
  path: string;
  name: string;
  extension?: string;
  size: number;
  modified?: string;
  kind?: string;
  mime?: string;
  snippet?: string;
  symlink?: boolean;
}

export type PreviewKind = 'link' | 'markdown' | 'html' | 'text' | 'audio' | 'video' | 'picture' | 'pdf' | 'none';

// Pictures the server's render route draws; a GIF is handed to the browser as it is,
// since the render route refuses it and a drawing would lose its animation.
const rendered = /\.(jpe?g|png|bmp|ico|tiff?|webp|avif|heic|heif)$/;

// The media type a recording's extension implies. The index may know less: it names
// an Ogg file by its first bytes ("application/ogg"), which says neither sound nor
// picture, so a player is chosen by what the name says as well.
const mediaTypes: Record<string, string> = {
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
  '.ogg': 'audio/ogg',
  '.oga': 'audio/ogg',
  '.opus': 'audio/ogg; codecs=opus',
  '.flac': 'audio/flac',
  '.m4a': 'audio/mp4',
  '.aac': 'audio/aac',
  '.weba': 'audio/webm',
  '.mp4': 'video/mp4',
  '.m4v': 'video/mp4',
  '.mov': 'video/quicktime',
  '.webm': 'video/webm',
  '.mkv': 'video/x-matroska',
  '.ogv': 'video/ogg',
  '.avi': 'video/x-msvideo',
  '.mpg': 'video/mpeg',
  '.mpeg': 'video/mpeg',
  '.3gp': 'video/3gpp',
};

// How a file is shown. canPlay answers whether this browser plays a media type (the
// players' canPlayType); without it a recording is judged by its type alone. A
// recording no type of which plays is offered for download like any other file.
export function previewKind(rec: Pick<FileRecord, 'name' | 'mime' | 'kind'>, canPlay?: (type: string) => boolean): PreviewKind {
  const mime = (rec.mime ?? '').toLowerCase();
  const name = rec.name.toLowerCase();
  // A managed link's definition is changed by retargeting, never by saving its text.
  if (mime === 'application/vnd.zar.link+json') return 'link';
  if (/\.(md|markdown)$/.test(name) || mime === 'text/markdown') return 'markdown';
  if (/\.(html?|xhtml)$/.test(name) || mime.startsWith('text/html') || mime.startsWith('application/xhtml+xml')) return 'html';
  for (const type of [mime, mediaTypes[extensionOf(name)] ?? '']) {
    const media = type.startsWith('audio/') ? 'audio' : type.startsWith('video/') ? 'video' : null;
    if (media && (!canPlay || canPlay(type))) return media;
  }
  if (rendered.test(name) || name.endsWith('.gif') || /^image\/(jpeg|png|gif|bmp|tiff|webp|avif|heic|heif)$/.test(mime)) return 'picture';
  if (name.endsWith('.pdf') || mime === 'application/pdf') return 'pdf';
  if (rec.kind === 'text' || mime.startsWith('text/') || /(json|xml|javascript|toml|yaml)/.test(mime)) return 'text';
  return 'none';
}

// The recordings the content route sends whole, with byte ranges, when asked without a
// window; any other file comes as a window of at most the server's read limit.
const servedWhole = /\.(mp3|wav|ogg|oga|flac|m4a|aac|mp4|m4v|mov|webm|mkv|ogv|avi|wmv|flv|mpg|mpeg|3gp)$/;
export const isServedWhole = (name: string) => servedWhole.test(name.toLowerCase());

export const isRendered = (name: string) => rendered.test(name.toLowerCase());

// The render edge for a picture shown in a box of w by h CSS pixels: its longer side in
// device pixels, which the server rounds up to the next size it keeps.
export function pictureEdge(w: number, h: number, dpr: number): number {
  const edge = Math.ceil(Math.max(w, h) * (dpr > 0 ? dpr : 1));
  return Math.min(4096, Math.max(1, Number.isFinite(edge) ? edge : 1024));
}

// The cover map as the folder rows look it up: by volume path (covers may be filed
// under a bare home path or under the empty path of the home root), each folder's
// newest cover, which is the last of its list.
export function coverIndex(map: Record<string, string[] | null> | null): Map<string, string> {
  const out = new Map<string, string>();
  for (const [folder, images] of Object.entries(map ?? {})) {
    const last = images?.[images.length - 1];
    if (last) out.set(volumePath(folder), volumePath(last));
  }
  return out;
}

// The folder value of the cover routes: empty for the home root, else the volume path.
export function coverFolder(dir: string): string {
  const p = volumePath(dir);
  return p === '@home' ? '' : p;
}

// The screens of tags, typed-document listings and canvases. A listing keeps its sort,
// page, text query and the one field filter the server applies in the address, so
// Back returns to the same rows.
export type DocRoute =
  | { view: 'tags'; id: string }
  | { view: 'docs'; type: string; offset: number; sort: string; order: string; q: string; facet: string; value: string }
  | { view: 'canvases'; offset: number; sort: string; order: string; broken: string };

function parseDocRoute(where: string, params: URLSearchParams, offset: number): DocRoute | null {
  const m = /^\/(tags|types|canvases)(?:\/([^/]*))?$/.exec(where);
  if (!m) return null;
  let id = '';
  try {
    id = decodeURIComponent(m[2] ?? '');
  } catch {
    return null;
  }
  const sort = params.get('sort') ?? '';
  const order = params.get('order') === 'asc' ? 'asc' : params.get('order') === 'desc' ? 'desc' : '';
  if (m[1] === 'tags') return { view: 'tags', id };
  if (m[1] === 'canvases') return id ? null : { view: 'canvases', offset, sort, order, broken: params.get('broken') ?? '' };
  if (!id) return null;
  const facet = params.get('facet') ?? '';
  return { view: 'docs', type: id, offset, sort, order, q: params.get('q') ?? '', facet, value: facet ? params.get('value') ?? '' : '' };
}

function docRouteHash(r: DocRoute): string {
  if (r.view === 'tags') return '#/tags' + (r.id ? '/' + encodeURIComponent(r.id) : '');
  const params = new URLSearchParams();
  if (r.view === 'docs') {
    if (r.q) params.set('q', r.q);
    if (r.facet) {
      params.set('facet', r.facet);
      params.set('value', r.value);
    }
  } else if (r.broken) params.set('broken', r.broken);
  if (r.sort) params.set('sort', r.sort);
  if (r.order) params.set('order', r.order);
  if (r.offset > 0) params.set('offset', String(r.offset));
  const s = params.toString();
  return (r.view === 'docs' ? '#/types/' + encodeURIComponent(r.type) : '#/canvases') + (s ? '?' + s : '');
}
