import { describe, expect, it } from "vitest";
import { afterResultLine } from "./action_output";

describe("afterResultLine", () => {
  it.each([
    // The card's line already says the first line: it goes.
    ["exit code 0\n--- stdout ---\n2 notes.txt\n", "exit code 0 in 0.1 s", "--- stdout ---\n2 notes.txt\n"],
    ['Committed 1a2b3c4 "Tidy"', 'Committed 1a2b3c4 "Tidy"', ""],
    // A first line that only starts the card's line is not the same line.
    ["exit code 1\n--- stderr ---\nno\n", "exit code 10 in 0.3 s", "exit code 1\n--- stderr ---\nno\n"],
    // Output that says something else first, or a card without a line, keeps everything.
    ["alpha\nbeta\n", "2 lines", "alpha\nbeta\n"],
    ["exit code 0\n", null, "exit code 0\n"],
  ])("%j under %j", (output, result, shown) => {
    expect(afterResultLine(output, result)).toBe(shown);
  });
});
