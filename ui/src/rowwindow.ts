// The arithmetic of a windowed listing: rows of one fixed height, of which only those
// on screen (plus a margin) are drawn between two spacers, and the pages of files the
// server hands out, fetched as the window reaches them. The listing's folders come
// first, all in the first answer; the files follow, one page per request.

export interface RowWindow {
  start: number; // first drawn row
  end: number; // one past the last drawn row
}

// The rows to draw for a viewport that shows the listing from `top` (pixels from the
// listing's first row, negative while the listing starts below the viewport's top) for
// `height` pixels.
export function visibleRows(top: number, height: number, rowHeight: number, count: number, margin: number): RowWindow {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, top) / rowHeight);
  const last = Math.ceil(Math.max(0, top + Math.max(0, height)) / rowHeight);
  const start = Math.max(0, Math.min(count, first - margin));
  const end = Math.max(start, Math.min(count, last + margin));
  return { start, end };
}

// The file pages (by page number) that the rows of a window need. Rows below `dirs`
// are folders and need no page.
export function pagesFor(w: RowWindow, dirs: number, pageSize: number): number[] {
  const out: number[] = [];
  const from = Math.max(w.start, dirs) - dirs;
  const to = w.end - dirs;
  if (to <= from || pageSize <= 0) return out;
  for (let p = Math.floor(from / pageSize); p <= Math.floor((to - 1) / pageSize); p++) out.push(p);
  return out;
}

// Where a row lies: a folder by its index, or a file by its page and place in it.
export type RowPlace = { dir: number } | { page: number; at: number };

export function placeOf(row: number, dirs: number, pageSize: number): RowPlace {
  if (row < dirs) return { dir: row };
  const f = row - dirs;
  return { page: Math.floor(f / pageSize), at: f % pageSize };
}

// The scroll position that brings a row into view with the least movement, or null when
// it is on screen already. `rowsTop` is the listing's first row in page coordinates.
export function scrollToShow(row: number, rowHeight: number, rowsTop: number, scrollY: number, viewport: number): number | null {
  const y = rowsTop + row * rowHeight;
  if (y < scrollY) return y;
  if (y + rowHeight > scrollY + viewport) return y + rowHeight - viewport;
  return null;
}
