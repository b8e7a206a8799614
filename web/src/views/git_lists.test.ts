import { describe, expect, test } from "vitest";
import { exactDate, shortDate } from "./git_lists";

describe("history dates", () => {
  const now = new Date(2026, 11, 16, 15, 30);
  const local = (y: number, m: number, d: number, h = 9, min = 5) => new Date(y, m, d, h, min).toISOString();
  test.each([
    ["today: the time", local(2026, 11, 16), new Date(2026, 11, 16, 9, 5).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })],
    ["this year: day and month", local(2026, 0, 3), new Date(2026, 0, 3).toLocaleDateString(undefined, { day: "numeric", month: "short" })],
    ["another year: with the year", local(2025, 11, 16), new Date(2025, 11, 16).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" })],
    ["not a date: as given", "yesterday-ish", "yesterday-ish"],
  ])("%s", (_, iso, expected) => {
    expect(shortDate(iso, now)).toBe(expected);
  });

  test("the tooltip keeps the seconds", () => {
    expect(exactDate(new Date(2026, 11, 16, 9, 5, 42).toISOString())).toMatch(/42/);
  });
});
