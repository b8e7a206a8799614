import { describe, expect, it } from "vitest";
import { javascript } from "@codemirror/lang-javascript";
import { diffHighlights, diffLines, parseUnifiedDiff, repeatedHeaders, splitFileDiffs, type DiffLine } from "./diff_view";

const kinds = (lines: DiffLine[]) => lines.map((l) => l.kind).join(" ");
const numbers = (lines: DiffLine[]) => lines.map((l) => [l.oldLine, l.newLine]);

describe("parseUnifiedDiff", () => {
  it("numbers both sides from the hunk headers, across hunks", () => {
    const lines = diffLines(
      [
        "diff --git a/src/a.js b/src/a.js",
        "index 1111111..2222222 100644",
        "--- a/src/a.js",
        "+++ b/src/a.js",
        "@@ -1,3 +1,3 @@ function top()",
        " one",
        "-two",
        "+TWO",
        " three",
        "@@ -10,2 +10,3 @@",
        " ten",
        "+ten and a half",
        " eleven",
        "",
      ].join("\n"),
    );
    const parsed = parseUnifiedDiff(lines);
    expect(kinds(parsed)).toBe("meta meta meta meta hunk ctx del add ctx hunk ctx add ctx");
    expect(numbers(parsed).slice(4)).toEqual([
      [null, null], [1, 1], [2, null], [null, 2], [3, 3],
      [null, null], [10, 10], [null, 11], [11, 12],
    ]);
  });

  it("takes lines that look like headers inside a hunk as changes, and ends a hunk at a line that cannot be in it", () => {
    const parsed = parseUnifiedDiff(
      diffLines(
        [
          "--- a/notes.md",
          "+++ b/notes.md",
          "@@ -1,2 +1,2 @@",
          "--- old rule",
          "+++ new rule",
          "",
          "\\ No newline at end of file",
          "@@ -5 +5,0 @@",
          "-gone",
          "@@ -9,4 +8,4 @@",
          " kept",
          "… diff truncated …",
        ].join("\n"),
      ),
    );
    expect(kinds(parsed)).toBe("meta meta hunk del add ctx meta hunk del hunk ctx meta");
    expect(numbers(parsed).slice(3, 6)).toEqual([[1, null], [null, 1], [2, 2]]);
    expect(parsed[8]).toEqual({ kind: "del", oldLine: 5, newLine: null });
  });

  it("gives nothing for an empty diff and keeps a carriage return inside its line", () => {
    expect(diffLines("")).toEqual([]);
    expect(diffLines("@@ -1 +1 @@\n-a\r\n+a\n")).toEqual(["@@ -1 +1 @@", "-a\r", "+a"]);
  });
});

describe("repeatedHeaders", () => {
  const hidden = (text: string) => {
    const lines = diffLines(text);
    return repeatedHeaders(lines, parseUnifiedDiff(lines)).map((i) => lines[i]);
  };
  it("folds the lines that repeat the path, keeps those that say more and the changes that look like headers", () => {
    expect(
      hidden("diff --git a/x b/x\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/x\n@@ -0,0 +1,2 @@\n+++ a\n+b\n"),
    ).toEqual(["diff --git a/x b/x", "index 0000000..1111111", "--- /dev/null", "+++ b/x"]);
  });
  it("folds nothing when the headers are all there is", () => {
    expect(hidden("--- /dev/null\n+++ b/empty\n")).toEqual([]);
  });
});

describe("diffHighlights", () => {
  it("colours each side's code in the diff's own offsets, never the prefix or a header", () => {
    const lines = ["--- a/x.js", "+++ b/x.js", "@@ -1,2 +1,2 @@", "-const a = 1;", "+let a = 'x';", " return a;"];
    const doc = lines.join("\n");
    const marks = diffHighlights(lines, parseUnifiedDiff(lines), javascript().language);
    const at = (word: string, from = 0) => marks.find((m) => doc.slice(m.from, m.to) === word && m.from >= from);
    const lineStart = (i: number) => lines.slice(0, i).join("\n").length + (i > 0 ? 1 : 0);
    expect(at("const")?.classes).toContain("tok-keyword");
    expect(at("const")?.from).toBe(lineStart(3) + 1);
    expect(at("let")?.classes).toContain("tok-keyword");
    expect(at("'x'")?.classes).toContain("tok-string");
    expect(at("return")?.from).toBe(lineStart(5) + 1);
    // Nothing in the headers, the hunk line or on a prefix column.
    for (const m of marks) {
      expect(m.from).toBeGreaterThan(lineStart(3));
      expect([lineStart(3), lineStart(4), lineStart(5)]).not.toContain(m.from);
      expect(doc.slice(m.from, m.to)).not.toContain("\n");
    }
  });

  it("keeps a token that spans lines on each of its lines", () => {
    const lines = ["@@ -0,0 +1,3 @@", "+/* one", "+   two */", "+x"];
    const doc = lines.join("\n");
    const comments = diffHighlights(lines, parseUnifiedDiff(lines), javascript().language).filter((m) =>
      m.classes.includes("tok-comment"),
    );
    expect(comments.map((m) => doc.slice(m.from, m.to))).toEqual(["/* one", "   two */"]);
  });
});

describe("splitFileDiffs", () => {
  it("gives each file its own part and keeps the lines between files as notes", () => {
    const edited = ["--- a/src/calc.py", "+++ b/src/calc.py", "@@ -1,2 +1,2 @@", "--- a comment", "+++ a comment", " x", "\\ No newline at end of file"];
    const created = ["--- /dev/null", "+++ b/src/calc_util.py", "@@ -0,0 +1,2 @@", "+def add_all(*xs):", "+    return sum(xs)"];
    const removed = ["--- a/old.py", "+++ b/old.py", "@@ -1 +0,0 @@", "-gone"];
    const note = "big.txt: cannot be shown (big.txt: too large, over 2 MB)";
    const { files, notes } = splitFileDiffs([...edited, note, ...created, ...removed, ""].join("\n"));
    expect(files).toEqual([
      { path: "src/calc.py", text: edited.join("\n") + "\n", isNew: false, additions: 1, deletions: 1, cut: false },
      { path: "src/calc_util.py", text: created.join("\n") + "\n", isNew: true, additions: 2, deletions: 0, cut: false },
      { path: "old.py", text: removed.join("\n") + "\n", isNew: false, additions: 0, deletions: 1, cut: false },
    ]);
    expect(notes).toEqual([note]);
  });

  it("keeps the start of a file that a cut left without its end", () => {
    const { files, notes } = splitFileDiffs("--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,3 @@\n+one\n");
    expect(files.map((f) => [f.path, f.additions, f.cut])).toEqual([["a.txt", 1, true]]);
    expect(notes).toEqual([]);
  });
});
