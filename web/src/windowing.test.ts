import { describe, expect, test } from "vitest";
import { ListWindow } from "./windowing";

const ids = (n: number, prefix = "m") => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

/** A list of `n` rows estimated at `each` pixels. */
function list(n: number, each = 50, overscan = 100) {
  const w = new ListWindow(overscan);
  w.setRows(ids(n), () => each);
  return w;
}

describe("the rows drawn for a view", () => {
  test.each([
    // 100 rows of 50: the view from 1000 to 1500 with 100 more on each side is rows 18 to 32.
    { name: "middle", n: 100, top: 1000, height: 500, want: { start: 18, end: 33, before: 900, after: 3350 } },
    { name: "top", n: 100, top: 0, height: 500, want: { start: 0, end: 13, before: 0, after: 4350 } },
    { name: "bottom", n: 100, top: 4500, height: 500, want: { start: 88, end: 100, before: 4400, after: 0 } },
    // A view scrolled past the end (the list shrank) still draws the last row.
    { name: "past the end", n: 100, top: 9000, height: 500, want: { start: 99, end: 100, before: 4950, after: 0 } },
    { name: "above the list", n: 100, top: -300, height: 100, want: { start: 0, end: 1, before: 0, after: 4950 } },
    { name: "shorter than the view", n: 3, top: 0, height: 500, want: { start: 0, end: 3, before: 0, after: 0 } },
    { name: "empty", n: 0, top: 0, height: 500, want: { start: 0, end: 0, before: 0, after: 0 } },
  ])("$name", ({ n, top, height, want }) => {
    expect(list(n).range(top, height)).toEqual(want);
  });

  test.each([
    { n: 40, top: 1500, want: { start: 0, end: 40, before: 0, after: 0 } },
    { n: 41, top: 1500, want: { start: 28, end: 41, before: 1400, after: 0 } },
  ])("a list of $n rows where up to 40 are drawn whole", ({ n, top, want }) => {
    const w = new ListWindow(100, 40);
    w.setRows(ids(n), () => 50);
    expect(w.range(top, 500)).toEqual(want);
  });

  test("a thousand rows draw only the few near the view", () => {
    const w = list(1000, 40, 800);
    const r = w.range(20000, 800);
    expect(r.end - r.start).toBeLessThanOrEqual(2 + (800 + 2 * 800) / 40);
    expect(r.before + (w.offsetOf(r.end) - w.offsetOf(r.start)) + r.after).toBe(w.total);
  });

  test("measured heights replace the estimates in every offset", () => {
    const w = list(10);
    w.measure("m2", 200);
    w.measure("m5", 10);
    expect([w.offsetOf(3), w.offsetOf(6), w.total]).toEqual([300, 410, 610]);
    expect(w.rowAt(299)).toBe(2);
    expect(w.rowAt(300)).toBe(3);
  });
});

describe("measuring", () => {
  test.each([
    { name: "as estimated", first: 50, again: null, changed: [false] },
    { name: "taller than estimated", first: 80, again: null, changed: [true] },
    { name: "the same twice", first: 80, again: 80, changed: [true, false] },
    { name: "under half a pixel off", first: 80, again: 80.3, changed: [true, false] },
    { name: "grown again", first: 80, again: 120, changed: [true, true] },
  ])("$name", ({ first, again, changed }) => {
    const w = list(3);
    const got = [w.measure("m1", first)];
    if (again !== null) got.push(w.measure("m1", again));
    expect(got).toEqual(changed);
  });

  // A resize batch where each row moved by less than half a pixel still moves the rows below them
  // by the sum: once that reaches half a pixel the caller is told, so the view goes back on its anchor.
  test.each([
    { name: "rows each a little taller", steps: [["m0", 50.3], ["m1", 50.3], ["m2", 50.3]], told: [false, true, false] },
    { name: "one row creeping", steps: [["m1", 50.2], ["m1", 50.4], ["m1", 50.6]], told: [false, false, true] },
    { name: "after a change that was told", steps: [["m0", 52], ["m1", 50.3]], told: [true, false] },
  ] as { name: string; steps: [string, number][]; told: boolean[] }[])("$name", ({ steps, told }) => {
    const w = list(3);
    expect(steps.map(([id, height]) => w.measure(id, height))).toEqual(told);
  });

  test("ten rows above the view a third of a pixel taller move its top by three pixels", () => {
    const w = list(100);
    const anchor = w.anchorAt(2510)!;
    const told = ids(10).map((id) => w.measure(id, 50.3));
    expect(told.some(Boolean)).toBe(true);
    expect(w.topFor(anchor)).toBeCloseTo(2513);
  });

  test("a row the list does not hold changes nothing", () => {
    const w = list(3);
    expect(w.measure("other", 500)).toBe(false);
    expect(w.total).toBe(150);
  });

  test("heights stay with their rows when rows come and go", () => {
    const w = list(3);
    w.measure("m1", 80);
    w.measure("m2", 90);
    // An older page arrives before, and m2 leaves.
    w.setRows(["o0", "o1", "m0", "m1"], () => 50);
    expect(w.total).toBe(50 * 3 + 80);
    w.setRows(["m0", "m1", "m2"], () => 50);
    expect(w.total).toBe(50 + 80 + 50);
  });
});

describe("keeping the view where the user reads", () => {
  test.each([
    // The view's top is 10 pixels into row m50 (top 2500).
    { name: "nothing changed", change: () => {}, want: 2510 },
    { name: "rows above it grew", change: (w: ListWindow) => ["m0", "m10", "m49"].forEach((id) => w.measure(id, 70)), want: 2570 },
    { name: "rows above it shrank", change: (w: ListWindow) => w.measure("m3", 20), want: 2480 },
    { name: "the row itself grew", change: (w: ListWindow) => w.measure("m50", 400), want: 2510 },
    { name: "rows below it grew", change: (w: ListWindow) => w.measure("m51", 400), want: 2510 },
    {
      name: "an older page came before it",
      change: (w: ListWindow) => w.setRows([...ids(200, "o"), ...ids(100)], (i) => (i < 200 ? 30 : 50)),
      want: 200 * 30 + 2510,
    },
  ])("$name", ({ change, want }) => {
    const w = list(100);
    const anchor = w.anchorAt(2510)!;
    expect(anchor).toEqual({ id: "m50", delta: 10 });
    change(w);
    expect(w.topFor(anchor)).toBe(want);
  });

  test("an anchor above its row (a jump that leaves a margin) keeps its distance", () => {
    const w = list(100);
    w.measure("m0", 90);
    expect(w.topFor({ id: "m20", delta: -8 })).toBe(90 + 19 * 50 - 8);
  });

  test("the anchor of a row that left is gone", () => {
    const w = list(10);
    const anchor = w.anchorAt(120)!;
    w.setRows(["m0", "m1"], () => 50);
    expect(w.topFor(anchor)).toBeNull();
  });

  test("an empty list has no anchor", () => {
    expect(list(0).anchorAt(0)).toBeNull();
  });
});
