// A long list drawn only near the view: every row keeps a height (measured once it has been drawn,
// estimated before), the rows that fall inside the view and a margin around it are drawn, and the
// rest stand as empty space of their summed heights above and below. Where the view stays is held
// by an anchor (a row and how far into it the view's top is), so heights that settle above the view
// and rows added before it move nothing the user is reading.

/** The rows of the list drawn for a view, and the empty space that stands for the others. */
export interface Range {
  /** First row drawn, and the row after the last one drawn. */
  start: number;
  end: number;
  /** Height of the rows before `start` and after the last one drawn. */
  before: number;
  after: number;
}

/** Where the view's top is: `delta` pixels below the top of row `id` (negative: above it). */
export interface Anchor {
  id: string;
  delta: number;
}

/** A measured height this close to the known one is the same height (layout rounds to fractions). */
const SAME = 0.5;

export class ListWindow {
  private ids: string[] = [];
  private index = new Map<string, number>();
  private estimates: number[] = [];
  private measured = new Map<string, number>();
  /** offsets[i] is the top of row i; offsets[n] the height of the whole list. Rebuilt when stale. */
  private offsets: number[] = [0];
  private stale = false;
  /** How far heights moved, added up without sign, since `measure` last answered true: many rows
   *  that each moved by a fraction of a pixel can together move the rows below them by more. */
  private unsettled = 0;

  /** `overscan`: how far beyond each edge of the view rows are drawn, in pixels; a list of at most
   *  `whole` rows is drawn whole. */
  constructor(
    readonly overscan: number,
    readonly whole = 0,
  ) {}

  /** The rows in order, by id, and for each the height to assume until it is measured. Heights
   *  measured before stay with their rows; those of rows no longer there are forgotten. */
  setRows(ids: string[], estimate: (i: number) => number) {
    this.ids = ids;
    this.index = new Map(ids.map((id, i) => [id, i]));
    this.estimates = ids.map((_, i) => estimate(i));
    for (const id of this.measured.keys()) if (!this.index.has(id)) this.measured.delete(id);
    this.stale = true;
  }

  get count(): number {
    return this.ids.length;
  }

  idAt(i: number): string {
    return this.ids[i];
  }

  indexOf(id: string): number {
    return this.index.get(id) ?? -1;
  }

  /** Records a drawn row's height; true when it differs from what the list assumed, or when the
   *  small differences recorded since the last true add up to as much: the caller then puts the
   *  view back on its anchor with every height known now. */
  measure(id: string, height: number): boolean {
    const i = this.index.get(id);
    if (i === undefined) return false;
    const known = this.measured.get(id) ?? this.estimates[i];
    if (this.measured.get(id) !== height) {
      this.measured.set(id, height);
      this.stale = true;
    }
    this.unsettled += Math.abs(known - height);
    if (this.unsettled < SAME) return false;
    this.unsettled = 0;
    return true;
  }

  private table(): number[] {
    if (!this.stale) return this.offsets;
    const out = new Array<number>(this.ids.length + 1);
    out[0] = 0;
    for (let i = 0; i < this.ids.length; i++) out[i + 1] = out[i] + (this.measured.get(this.ids[i]) ?? this.estimates[i]);
    this.offsets = out;
    this.stale = false;
    return out;
  }

  /** The top of row `i` (the whole list's height for i = count). */
  offsetOf(i: number): number {
    return this.table()[Math.max(0, Math.min(i, this.ids.length))];
  }

  get total(): number {
    return this.offsetOf(this.ids.length);
  }

  /** The row that holds the offset `y` (the first or the last row beyond the list's ends). */
  rowAt(y: number): number {
    const offsets = this.table();
    const n = this.ids.length;
    if (n === 0) return -1;
    // The last row whose top is at or above y.
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** The rows to draw for a view of `height` pixels whose top is at `top`, with `overscan` more
   *  pixels on each side. */
  range(top: number, height: number, overscan = this.overscan): Range {
    const n = this.ids.length;
    if (n <= this.whole) return { start: 0, end: n, before: 0, after: 0 };
    const start = this.rowAt(top - overscan);
    let end = this.rowAt(top + height + overscan) + 1;
    if (end <= start) end = start + 1;
    return { start, end, before: this.offsetOf(start), after: this.total - this.offsetOf(end) };
  }

  /** The anchor of a view whose top is at `top`: the row there and how far into it the top is. */
  anchorAt(top: number): Anchor | null {
    const i = this.rowAt(top);
    return i < 0 ? null : { id: this.ids[i], delta: top - this.offsetOf(i) };
  }

  /** Where the view's top goes for `anchor` with the heights known now; null when its row is gone. */
  topFor(anchor: Anchor): number | null {
    const i = this.index.get(anchor.id);
    return i === undefined ? null : this.offsetOf(i) + anchor.delta;
  }
}
