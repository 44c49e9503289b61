// The text edits of a live note: one splice between two versions of the body, and an
// edit laid onto a body that others changed meanwhile.

export interface Splice {
  index: number;
  del: number;
  insert: string;
}

// The edit that turns a into b: where they first differ, how much of a goes, what comes.
export function spliceOf(a: string, b: string): Splice | null {
  if (a === b) return null;
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  let s = 0;
  while (s < a.length - p && s < b.length - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  return { index: p, del: a.length - p - s, insert: b.slice(p, b.length - s) };
}

// Lays the edit mine, made to from, onto to: its place moved by the changes that turned
// from into to.
export function rebase(from: string, to: string, mine: Splice | null): string {
  if (!mine) return to;
  const theirs = spliceOf(from, to);
  let at = mine.index;
  let end = mine.index + mine.del;
  const move = (x: number) => (!theirs || x <= theirs.index ? x : x >= theirs.index + theirs.del ? x - theirs.del + theirs.insert.length : theirs.index + theirs.insert.length);
  at = Math.min(move(at), to.length);
  end = Math.max(at, Math.min(move(end), to.length));
  return to.slice(0, at) + mine.insert + to.slice(end);
}
