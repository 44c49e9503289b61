// The ticked rows of a listing, kept by path so a ticked row stays ticked while the
// listing reloads or scrolls out of the drawn window. Every function answers a new set.

// Ticks or unticks one path.
export function toggled(sel: ReadonlySet<string>, path: string): Set<string> {
  const next = new Set(sel);
  if (!next.delete(path)) next.add(path);
  return next;
}

// The row indexes from anchor to target, both included, in either direction.
export function rangeIndexes(anchor: number, target: number): number[] {
  const [a, b] = anchor <= target ? [anchor, target] : [target, anchor];
  const out: number[] = [];
  for (let i = Math.max(0, a); i <= b; i++) out.push(i);
  return out;
}

// A shift-click: the rows between the anchor and the clicked row join the selection.
// Rows whose path is not known yet (null) are skipped.
export function withRange(sel: ReadonlySet<string>, paths: (string | null)[]): Set<string> {
  const next = new Set(sel);
  for (const p of paths) if (p !== null) next.add(p);
  return next;
}

// The selection after a rename: the renamed row keeps its tick under its new path.
export function renamedIn(sel: ReadonlySet<string>, from: string, to: string): Set<string> {
  if (!sel.has(from)) return new Set(sel);
  const next = new Set(sel);
  next.delete(from);
  next.add(to);
  return next;
}

// The selection without the rows that left the listing (moved or trashed).
export function without(sel: ReadonlySet<string>, gone: Iterable<string>): Set<string> {
  const next = new Set(sel);
  for (const p of gone) next.delete(p);
  return next;
}

// The selection limited to the rows a complete listing still holds.
export function keptIn(sel: ReadonlySet<string>, present: Iterable<string>): Set<string> {
  const have = new Set(present);
  return new Set([...sel].filter((p) => have.has(p)));
}
