import { describe, expect, it } from "vitest";
import { PIECE_BLOCK, PIECE_LONG, PIECE_MAX, PIECE_MIN, TextPieces, markdownCuts, textCuts, type Cuts } from "./text_pieces";

// A text grown in steps of the given sizes, cut as it grows, each step from the cuts before it.
function cutGrowing<C extends Cuts>(text: string, steps: number[], cut: (text: string, from?: C) => C = textCuts as never): number[] {
  let found: C | undefined;
  let at = 0;
  for (let k = 0; at < text.length; k++) {
    at = Math.min(text.length, at + steps[k % steps.length]);
    found = cut(text.slice(0, at), found);
  }
  return found!.cuts;
}

const words = (n: number, sep = " ") => Array.from({ length: n }, (_, i) => `word${i % 97}`).join(sep);
const LINK = /\bhttps?:\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/g;
const links = (text: string) => [...text.matchAll(LINK)].map((m) => m[0]);

const TEXTS: [string, string][] = [
  ["short lines", Array.from({ length: 3000 }, (_, i) => `line ${i} of the reply`).join("\n")],
  ["one long line of words", words(40000)],
  ["no space at all", "x".repeat(200000)],
  ["runs of empty lines", Array.from({ length: 400 }, (_, i) => `para ${i} ${words(30)}${"\n".repeat(1 + (i % 5))}`).join("")],
  ["a long run of line breaks", `start\n${"\n".repeat(3 * PIECE_MAX)}end ${words(5000)}`],
  ["web addresses", Array.from({ length: 5000 }, (_, i) => `see https://example.com/p/${i}?q=${i}${i % 7 === 0 ? "\n" : " "}`).join("")],
];

describe("textCuts", () => {
  it.each(TEXTS)("cuts %s the same however the text arrived", (_, text) => {
    const whole = textCuts(text).cuts;
    expect(whole.length).toBeGreaterThan(0);
    for (const steps of [[1, 2, 3], [37, 1, 4096], [PIECE_MIN - 1], [PIECE_MAX + 11]]) expect(cutGrowing(text, steps)).toEqual(whole);
  });

  it.each(TEXTS)("keeps pieces of %s within bounds, ending in one line break or a space", (_, text) => {
    let start = 0;
    for (const cut of textCuts(text).cuts) {
      const piece = text.slice(start, cut);
      expect(piece.length).toBeGreaterThanOrEqual(PIECE_MIN);
      if (!piece.includes("\n".repeat(PIECE_MIN))) expect(piece.length).toBeLessThanOrEqual(PIECE_MAX);
      expect(piece.endsWith("\n\n")).toBe(false);
      if (piece.length < PIECE_LONG) expect(piece.endsWith("\n")).toBe(true);
      start = cut;
    }
  });

  it("never splits a web address", () => {
    const text = TEXTS.find(([name]) => name === "web addresses")![1];
    const { cuts } = textCuts(text);
    const found = [0, ...cuts].flatMap((from, k) => links(text.slice(from, cuts[k] ?? text.length)));
    expect(found).toEqual(links(text));
  });
});

describe("TextPieces", () => {
  it("hands out the same settled pieces as the text grows, and cuts a changed text afresh", () => {
    const text = words(30000, "\n");
    const pieces = new TextPieces();
    const first = pieces.split(text.slice(0, 50000));
    const later = pieces.split(text);
    expect(first.settled.length).toBeGreaterThan(2);
    first.settled.forEach((piece, i) => expect(later.settled[i]).toBe(piece));
    expect(later.settled.join("") + later.rest).toBe(text);

    // The same length, but not the same text: a reply read again after a gap.
    const changed = "X" + text.slice(1);
    const again = pieces.split(changed);
    expect(again.settled.join("") + again.rest).toBe(changed);
    expect(again.settled[0].startsWith("X")).toBe(true);
  });
});

describe("markdownCuts", () => {
  const filler = (i: number) => `Paragraph ${i} says ${words(25)}\n`;
  const fence = "```\n" + "line\n\n".repeat(400) + "```\n";
  const text = [filler(0), fence, filler(1), "- item\n\n  more of it\n", filler(2), "    code\n\n    more code\n", filler(3)].join("\n");

  it("cuts only before a block that stands alone, the same however the text arrived", () => {
    const { cuts } = markdownCuts(text);
    expect(cuts.length).toBeGreaterThan(0);
    for (const cut of cuts) {
      expect(text.slice(cut - 2, cut)).toBe("\n\n");
      expect(text[cut]).toMatch(/[^\s\-*+0-9]/);
    }
    for (const steps of [[1, 2, 3], [37, 1, 4096], [PIECE_MIN - 1]]) expect(cutGrowing(text, steps, markdownCuts)).toEqual(cuts);
  });

  // A fast reply of one endless paragraph must not be parsed whole for every piece it streams.
  it.each([
    ["one paragraph of words", words(8000)],
    ["one paragraph of short lines", words(8000, "\n")],
    ["a paragraph after a fence", "```\n" + "code line\n".repeat(3000) + "```\n" + words(8000)],
  ])("cuts %s into blocks, the same however it arrived", (_, long) => {
    const { cuts } = markdownCuts(long);
    expect(cuts.length).toBeGreaterThan(1);
    // A fence is never cut, however long; what follows it is.
    const fenceEnd = long.indexOf("```\n", 4);
    expect(cuts.every((cut) => cut > fenceEnd)).toBe(true);
    const ends = [...(fenceEnd > 0 ? [] : [0]), ...cuts, long.length];
    for (let k = 1; k < ends.length; k++) expect(ends[k] - ends[k - 1]).toBeLessThanOrEqual(PIECE_BLOCK + 16);
    for (const steps of [[1, 2, 3], [37, 1, 4096], [PIECE_BLOCK + 5]]) expect(cutGrowing(long, steps, markdownCuts)).toEqual(cuts);
  });

  it("keeps a fence that spans where a cut would fall in one piece", () => {
    const { cuts } = markdownCuts(text);
    const start = text.indexOf("```");
    const end = text.lastIndexOf("```");
    expect(cuts.some((cut) => cut > start && cut <= end)).toBe(false);
    // The same text with the fence's marks taken away is cut inside it.
    const bare = text.replace(/```/g, "...");
    expect(markdownCuts(bare).cuts.some((cut) => cut > start && cut <= end)).toBe(true);
  });
});
