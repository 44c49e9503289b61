// Numbers as the overview and the scan screen show them: counts in the reader's locale
// with the noun in its singular for one, and the rows and columns of their charts.

const numbers = new Intl.NumberFormat();

export function formatNumber(n: number): string {
  return numbers.format(Number.isFinite(n) ? n : 0);
}

// "1 file", "1,234 files"; nouns whose plural is not an added "s" give it.
export function countOf(n: number, one: string, many = one + 's'): string {
  return `${formatNumber(n)} ${n === 1 ? one : many}`;
}

export interface Row {
  label: string;
  files: number;
  bytes: number;
}

export type Measure = 'files' | 'bytes';

// The rows with the largest measure, largest first (ties by label), at most `keep` of
// them; the rest are summed into one last row so the chart still adds up to the whole.
export function topRows(rows: Row[], measure: Measure, keep: number): Row[] {
  const sorted = [...rows].sort((a, b) => b[measure] - a[measure] || a.label.localeCompare(b.label));
  if (sorted.length <= keep) return sorted;
  const head = sorted.slice(0, Math.max(0, keep - 1));
  const rest = sorted.slice(head.length);
  const other = rest.reduce((sum, r) => ({ ...sum, files: sum.files + r.files, bytes: sum.bytes + r.bytes }), {
    label: `${rest.length} others`,
    files: 0,
    bytes: 0,
  });
  return [...head, other];
}

export interface Day {
  start: Date;
  count: number;
  // The times were only the newest of more: this day holds the oldest of them, so its
  // count is a lower bound (partial), or lies wholly before it and is not known.
  partial?: boolean;
  unknown?: boolean;
}

// How many of the times fall on each of the `days` local calendar days that end with
// the day of `now`, oldest first. Times outside the window or unreadable are left out.
// With `capped`, the times are the newest of a longer list.
export function perDay(times: (string | undefined)[], now: Date, days = 7, capped = false): Day[] {
  const first = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  const out: Day[] = [];
  for (let i = 0; i < days; i++) out.push({ start: new Date(first.getFullYear(), first.getMonth(), first.getDate() + i), count: 0 });
  let oldest = Infinity;
  for (const t of times) {
    if (!t) continue;
    const d = new Date(t);
    if (Number.isNaN(d.getTime())) continue;
    const at = new Date(d.getFullYear(), d.getMonth(), d.getDate());
    // Whole days between the two local midnights; rounding absorbs a clock change.
    const i = Math.round((at.getTime() - first.getTime()) / 86400000);
    oldest = Math.min(oldest, i);
    if (i >= 0 && i < days) out[i].count++;
  }
  if (capped && oldest < days) {
    for (let i = 0; i < Math.min(oldest, days); i++) out[i].unknown = true;
    if (oldest >= 0) out[oldest].partial = true;
  }
  return out;
}

// A round upper end for a chart's scale: 1, 2 or 5 times a power of ten, at least max.
export function niceMax(max: number): number {
  if (!(max > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(max)));
  for (const m of [1, 2, 5, 10]) if (m * p >= max) return m * p;
  return 10 * p;
}
