// The read-only view of a unified diff, shared by the git view and the change preview:
// CodeMirror 6 over the diff's own text (so a copied range is still a patch), with the
// old and new line numbers in two gutters, added, removed, hunk and header lines marked,
// and the changed file's language highlighted on each side of the change. Colours come
// from the page's theme variables (styles.css).
import { Compartment, EditorState, type Extension, type Range } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  GutterMarker,
  gutter,
  highlightSpecialChars,
  type DecorationSet,
} from "@codemirror/view";
import { Language, LanguageSupport } from "@codemirror/language";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import { languageFor, loadLanguage } from "./languages";

export type DiffLineKind = "add" | "del" | "ctx" | "hunk" | "meta";

/** One line of a diff: what it is, and its numbers in the old and new file (null where it has none). */
export interface DiffLine {
  kind: DiffLineKind;
  oldLine: number | null;
  newLine: number | null;
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/** The lines of a diff text ("\n" ends a line; a last "\n" ends the last line rather than starting one). */
export function diffLines(text: string): string[] {
  if (text === "") return [];
  return (text.endsWith("\n") ? text.slice(0, -1) : text).split("\n");
}

/**
 * Classifies each line of a unified diff. Inside a hunk the header's counts decide where
 * it ends, so a removed line that reads "--- x" is a removal, not a file header; a line
 * that cannot belong to a hunk (a truncation note) ends it.
 */
export function parseUnifiedDiff(lines: string[]): DiffLine[] {
  const out: DiffLine[] = [];
  let oldNext = 0;
  let newNext = 0;
  let oldLeft = 0;
  let newLeft = 0;
  for (const line of lines) {
    if (oldLeft > 0 || newLeft > 0) {
      const c = line.charAt(0);
      if ((c === " " || line === "") && oldLeft > 0 && newLeft > 0) {
        out.push({ kind: "ctx", oldLine: oldNext++, newLine: newNext++ });
        oldLeft--;
        newLeft--;
        continue;
      }
      if (c === "-" && oldLeft > 0) {
        out.push({ kind: "del", oldLine: oldNext++, newLine: null });
        oldLeft--;
        continue;
      }
      if (c === "+" && newLeft > 0) {
        out.push({ kind: "add", oldLine: null, newLine: newNext++ });
        newLeft--;
        continue;
      }
      if (c !== "\\") oldLeft = newLeft = 0;
      out.push({ kind: "meta", oldLine: null, newLine: null });
      continue;
    }
    const m = HUNK.exec(line);
    if (m) {
      oldNext = Number(m[1]);
      oldLeft = m[2] === undefined ? 1 : Number(m[2]);
      newNext = Number(m[3]);
      newLeft = m[4] === undefined ? 1 : Number(m[4]);
      out.push({ kind: "hunk", oldLine: null, newLine: null });
    } else {
      out.push({ kind: "meta", oldLine: null, newLine: null });
    }
  }
  return out;
}

const FILE_HEADER = /^(diff --git |index |--- |\+\+\+ )/;

/**
 * The lines of the file headers that only repeat the path the view already shows ("diff --git",
 * "index", "---", "+++"); lines that say more (a new file's mode, a rename, "Binary files differ")
 * stay. None when they are all there is.
 */
export function repeatedHeaders(lines: string[], parsed: DiffLine[]): number[] {
  const out: number[] = [];
  parsed.forEach((l, i) => {
    if (l.kind === "meta" && FILE_HEADER.test(lines[i])) out.push(i);
  });
  return out.length === lines.length ? [] : out;
}

/** One file's part of a diff that covers several files. */
export interface FilePart {
  path: string;
  /** The part's own lines, its "---"/"+++" header first, as a diff of this file alone. */
  text: string;
  isNew: boolean;
  additions: number;
  deletions: number;
  /** The text ends inside one of its hunks: the diff was cut short in this file. */
  cut: boolean;
}

const stripSide = (name: string, side: "a/" | "b/") => (name.startsWith(side) ? name.slice(side.length) : name);

/**
 * Cuts a diff of several files into one part per file at each "---"/"+++" header pair, so each file
 * can be shown (and coloured) on its own. Lines outside every file's hunks that say something of their
 * own (a note that a file cannot be shown) come back in `notes`, in order.
 */
export function splitFileDiffs(text: string): { files: FilePart[]; notes: string[] } {
  const lines = diffLines(text);
  const parsed = parseUnifiedDiff(lines);
  const files: FilePart[] = [];
  const notes: string[] = [];
  let own: string[] = [];
  // The old and new lines the current hunk still promises.
  let oldLeft = 0;
  let newLeft = 0;
  const close = () => {
    if (files.length === 0 || own.length === 0) return;
    const part = files[files.length - 1];
    part.text = own.join("\n") + "\n";
    part.cut = oldLeft > 0 || newLeft > 0;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const kind = parsed[i].kind;
    if (kind === "meta" && line.startsWith("--- ") && parsed[i + 1]?.kind === "meta" && lines[i + 1].startsWith("+++ ")) {
      close();
      const oldName = line.slice(4);
      const newName = lines[i + 1].slice(4);
      const path = newName === "/dev/null" ? stripSide(oldName, "a/") : stripSide(newName, "b/");
      files.push({ path, text: "", isNew: oldName === "/dev/null", additions: 0, deletions: 0, cut: false });
      own = [line, lines[++i]];
      oldLeft = newLeft = 0;
      continue;
    }
    // "\ No newline at end of file" belongs to the line before it, also after a hunk's last line.
    if (files.length === 0 || (kind === "meta" && !line.startsWith("\\"))) {
      notes.push(line);
      continue;
    }
    own.push(line);
    const part = files[files.length - 1];
    const hunk = kind === "hunk" ? HUNK.exec(line) : null;
    if (hunk) {
      oldLeft = hunk[2] === undefined ? 1 : Number(hunk[2]);
      newLeft = hunk[4] === undefined ? 1 : Number(hunk[4]);
    }
    if (kind === "add" || kind === "ctx") newLeft--;
    if (kind === "del" || kind === "ctx") oldLeft--;
    if (kind === "add") part.additions++;
    else if (kind === "del") part.deletions++;
  }
  close();
  return { files, notes };
}

/** A highlighted range of the diff text with its token classes. */
export interface Highlight {
  from: number;
  to: number;
  classes: string;
}

// Beyond this much text on one side, the diff is shown without language colours.
const HIGHLIGHT_LIMIT = 400_000;

/**
 * The language colours of a diff's code lines. Each side (the new file's context and added
 * lines, the old file's removed lines) is rebuilt as text and parsed on its own, so a token
 * never runs across a change; ranges are given in the diff text's offsets, one line at a time.
 */
export function diffHighlights(lines: string[], parsed: DiffLine[], language: Language): Highlight[] {
  const starts: number[] = [];
  let at = 0;
  for (const line of lines) {
    starts.push(at);
    at += line.length + 1;
  }
  const out: Highlight[] = [];
  const side = (take: (l: DiffLine) => boolean) => {
    // Each side line's content (after the one-character prefix) and where it sits in the diff.
    const docFrom: number[] = [];
    const sideFrom: number[] = [];
    let text = "";
    parsed.forEach((l, i) => {
      if (!take(l)) return;
      sideFrom.push(text.length);
      docFrom.push(starts[i] + 1);
      text += lines[i].slice(1) + "\n";
    });
    if (sideFrom.length === 0 || text.length > HIGHLIGHT_LIMIT) return;
    const tree = language.parser.parse(text);
    let k = 0;
    highlightTree(tree, classHighlighter, (from, to, classes) => {
      while (k + 1 < sideFrom.length && sideFrom[k + 1] <= from) k++;
      for (let j = k; j < sideFrom.length && sideFrom[j] < to; j++) {
        const lineEnd = (j + 1 < sideFrom.length ? sideFrom[j + 1] : text.length) - 1;
        const a = Math.max(from, sideFrom[j]);
        const b = Math.min(to, lineEnd);
        if (b > a) out.push({ from: docFrom[j] + a - sideFrom[j], to: docFrom[j] + b - sideFrom[j], classes });
      }
    });
  };
  side((l) => l.kind === "ctx" || l.kind === "add");
  side((l) => l.kind === "del");
  return out.sort((x, y) => x.from - y.from);
}

class NumberMarker extends GutterMarker {
  constructor(
    readonly text: string,
    readonly elementClass: string,
  ) {
    super();
  }
  eq(other: NumberMarker) {
    return other.text === this.text && other.elementClass === this.elementClass;
  }
  toDOM() {
    return document.createTextNode(this.text);
  }
}

const LINE_DECORATION: Record<DiffLineKind, Decoration> = {
  add: Decoration.line({ class: "cm-diff-add" }),
  del: Decoration.line({ class: "cm-diff-del" }),
  ctx: Decoration.line({ class: "cm-diff-ctx" }),
  hunk: Decoration.line({ class: "cm-diff-hunk" }),
  meta: Decoration.line({ class: "cm-diff-meta" }),
};

const HIDDEN = Decoration.replace({ block: true });

// The old or new line numbers of each diff line, on the line's own background.
function numberGutter(parsed: DiffLine[], which: "oldLine" | "newLine", widest: number): Extension {
  return gutter({
    class: which === "oldLine" ? "cm-diff-old-numbers" : "cm-diff-new-numbers",
    lineMarker(view, block) {
      const info = parsed[view.state.doc.lineAt(block.from).number - 1];
      if (!info) return null;
      const n = info[which];
      return new NumberMarker(n === null ? "" : String(n), `cm-diff-${info.kind}`);
    },
    initialSpacer: () => new NumberMarker(String(widest), ""),
  });
}

function languageOf(ext: Extension): Language | null {
  if (ext instanceof LanguageSupport) return ext.language;
  if (ext instanceof Language) return ext;
  return null;
}

export interface DiffView {
  /** Shows a diff of the file at `path` (its language colours its code lines). */
  show(path: string, text: string): void;
  destroy(): void;
}

export function createDiffView(parent: HTMLElement): DiffView {
  const view = new EditorView({ parent });
  let shown = 0;

  return {
    show(path, text) {
      const generation = ++shown;
      const lines = diffLines(text);
      const parsed = parseUnifiedDiff(lines);
      const widest = parsed.reduce((w, l) => Math.max(w, l.oldLine ?? 0, l.newLine ?? 0), 9);
      const doc = lines.join("\n");
      const lineDecorations: Range<Decoration>[] = [];
      const starts: number[] = [];
      let at = 0;
      lines.forEach((line, i) => {
        starts.push(at);
        lineDecorations.push(LINE_DECORATION[parsed[i].kind].range(at));
        at += line.length + 1;
      });
      // Runs of repeated header lines are folded away as blocks.
      const hidden: Range<Decoration>[] = [];
      const headers = repeatedHeaders(lines, parsed);
      for (let k = 0; k < headers.length; ) {
        let end = k;
        while (end + 1 < headers.length && headers[end + 1] === headers[end] + 1) end++;
        const from = starts[headers[k]];
        const to = starts[headers[end]] + lines[headers[end]].length;
        hidden.push(HIDDEN.range(from, to));
        k = end + 1;
      }
      const colours = new Compartment();
      view.setState(
        EditorState.create({
          doc,
          extensions: [
            // Only "\n" ends a line: a "\r" before it is part of the file's line and stays visible.
            EditorState.lineSeparator.of("\n"),
            EditorState.readOnly.of(true),
            EditorView.editable.of(false),
            EditorView.contentAttributes.of({ "aria-label": `Diff of ${path}`, tabindex: "0" }),
            highlightSpecialChars(),
            numberGutter(parsed, "oldLine", widest),
            numberGutter(parsed, "newLine", widest),
            EditorView.decorations.of(Decoration.set(lineDecorations)),
            EditorView.decorations.of(Decoration.set(hidden)),
            colours.of([]),
          ],
        }),
      );
      loadLanguage(languageFor(path)).then((ext) => {
        const language = languageOf(ext);
        if (generation !== shown || language === null) return;
        const marks: DecorationSet = Decoration.set(
          diffHighlights(lines, parsed, language).map((h) => Decoration.mark({ class: h.classes }).range(h.from, h.to)),
          true,
        );
        view.dispatch({ effects: colours.reconfigure(EditorView.decorations.of(marks)) });
      });
    },
    destroy() {
      view.destroy();
    },
  };
}
