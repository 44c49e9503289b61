// What a listing of typed documents or canvases asks for and shows: the query of a
// page, the next sort when a column is chosen, the text of a cell, and the canvases'
// own sorting, filtering and paging (their route answers the whole list at once).
import type { CanvasSummary, DocSummary, DocType } from './api';
import type { DocRoute } from './paths';

type DocsRoute = Extract<DocRoute, { view: 'docs' }>;
type CanvasesRoute = Extract<DocRoute, { view: 'canvases' }>;

export const listingPage = 25;

// The sort a listing shows: the address's, else the type's default; the server
// descends unless asked to ascend.
export function effectiveSort(route: { sort: string; order: string }, type?: Pick<DocType, 'sort'>): { sort: string; order: 'asc' | 'desc' } {
  return { sort: route.sort || type?.sort || 'modified', order: route.order === 'asc' ? 'asc' : 'desc' };
}

// Choosing the column already sorted by turns its order round; another column starts
// ascending, except times, which start with the newest.
export function nextSort(current: { sort: string; order: string }, key: string): { sort: string; order: 'asc' | 'desc' } {
  if (current.sort === key) return { sort: key, order: current.order === 'asc' ? 'desc' : 'asc' };
  return { sort: key, order: key === 'modified' ? 'desc' : 'asc' };
}

export function listingQuery(route: DocsRoute, type: DocType | undefined): URLSearchParams {
  const { sort, order } = effectiveSort(route, type);
  const q = new URLSearchParams({ sort, order, offset: String(route.offset), limit: String(listingPage) });
  if (route.q.trim()) q.set('q', route.q.trim());
  // The server filters by the type's facets only, and by one of them at a time.
  if (route.facet && route.value && (type?.facets ?? []).includes(route.facet)) q.set(route.facet, route.value);
  return q;
}

// The text of one cell; empty when the document has no value for the key.
export function cellText(doc: DocSummary, key: string): string {
  switch (key) {
    case 'title':
      return doc.title || doc.name;
    case 'file':
      return doc.name;
    case 'blocks':
      return String(doc.blocks ?? 0);
    case 'broken':
      return String(doc.broken ?? 0);
    case 'excerpt':
      return doc.excerpt ?? '';
    case 'cover':
      return doc.cover ?? '';
  }
  const v = doc.values?.[key] ?? doc.props?.[key];
  if (Array.isArray(v)) return v.join(', ');
  return v == null ? '' : String(v);
}

// The canvases a listing page shows, and how many pass the filter.
export function canvasPage(list: CanvasSummary[], route: CanvasesRoute): { rows: CanvasSummary[]; total: number } {
  const { sort, order } = effectiveSort(route);
  const kept = list.filter((c) => (route.broken === '1' ? c.broken > 0 : route.broken === '0' ? c.broken === 0 : true));
  const key = (c: CanvasSummary): string | number => {
    switch (sort) {
      case 'name':
        return c.name.toLowerCase();
      case 'nodes':
      case 'edges':
      case 'broken':
        return c[sort];
      default:
        return Date.parse(c.modified) || 0;
    }
  };
  const sorted = [...kept].sort((a, b) => {
    const [x, y] = [key(a), key(b)];
    const c = x < y ? -1 : x > y ? 1 : 0;
    // Ties keep one order whichever way the column runs.
    return (order === 'asc' ? c : -c) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
  });
  return { rows: sorted.slice(route.offset, route.offset + listingPage), total: kept.length };
}
