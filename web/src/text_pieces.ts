// A long text shown as it grows (a streamed reply) is drawn in pieces: every piece but the last is
// settled and never drawn again, so each update costs the new text, not the whole message.

/** A piece ends at the first line break once it holds at least this many characters, */
export const PIECE_MIN = 1024;
/** after the first space once it holds this many (a long line), */
export const PIECE_LONG = 2048;
/** or right there once it holds this many with no space at all. */
export const PIECE_MAX = 8192;

const SPACE = /[\t\v\f \u00a0]/;

/** The cuts of a text so far: ascending offsets, each the end of a piece, and how far it was read. */
export interface Cuts {
  cuts: number[];
  read: number;
}

/**
 * Where `text` is cut into pieces. Whether an offset is a cut depends only on the text before it, so
 * a text that grows at its end keeps every cut it had: `from` passes what was found in a shorter start
 * of this same text, and only what lies past that is read.
 *
 * A piece ends with one line break (never two, so a view that lets the piece's own block stand for
 * that break loses no empty line) or, in a line too long to wait for one, after a space. The page
 * turns a run of non-space characters (a web address) into a link, and that never spans a cut. Only
 * a run of line breaks longer than a piece may make one longer.
 */
export function textCuts(text: string, from: Cuts = { cuts: [], read: 0 }): Cuts {
  const cuts = [...from.cuts];
  let start = cuts.length > 0 ? cuts[cuts.length - 1] : 0;
  let i = Math.max(from.read, start + PIECE_MIN - 1);
  while (i < text.length) {
    const held = i + 1 - start;
    const c = text[i];
    const lineEnd = c === "\n" && text[i - 1] !== "\n";
    if (lineEnd || (held >= PIECE_LONG && SPACE.test(c)) || (held >= PIECE_MAX && c !== "\n")) {
      cuts.push(i + 1);
      start = i + 1;
      i = start + PIECE_MIN - 1;
    } else if (held < PIECE_LONG) {
      // Before a line is long, only a line break ends the piece: skip to the next one.
      const nl = text.indexOf("\n", i + 1);
      i = Math.min(nl < 0 ? text.length : nl, start + PIECE_LONG - 1);
    } else i += 1;
  }
  return { cuts, read: i };
}

/** The cuts of a Markdown text so far, with what the line reader knows at `read` (a line start). */
export interface MarkdownCuts extends Cuts {
  /** The fence of the code block open at `read`, or "" outside one, */
  fence: string;
  /** and the container it was opened in: a quote, or a list item's content column (0 for none). */
  fenceQuoted: boolean;
  fenceColumn: number;
  /** Whether the line before `read` was blank. */
  blank: boolean;
}

// An opening or closing code fence, behind any quote marks, list marks and indentation.
const FENCE = /^([ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+[ \t>]*)*)(`{3,}|~{3,})(.*)$/;
// A line Markdown could still read as part of the block above a blank line: an indented
// continuation of a list item or code block, or the next item of a list (whose looseness and
// numbering hang on its neighbours).
const JOINS = /^(?:[ \t]|[-*+](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;

/** A Markdown block longer than this is cut without waiting for a blank line. The growing piece is
 *  parsed and laid out again for every drawing of a streaming reply: at 16 KiB a fast reply's drawings
 *  held the window's page for tens of milliseconds each. */
export const PIECE_BLOCK = 8192;

const SPACES = /[\t\v\f \u00a0]/g;
const NON_BLANK = /\S/g;

/**
 * Where a Markdown text is cut into pieces that render alone exactly as they do within the whole:
 * only before a line that follows a blank line, outside a fenced code block, and which starts a
 * block of its own (not indented, not a list item). A piece holds at least PIECE_MIN characters.
 * Outside a fence, a block that has grown past PIECE_BLOCK is cut anyway, before its next line or
 * after a space of a line that long: drawn in two blocks rather than redrawn whole with every piece
 * of a fast reply. Like textCuts, a cut depends only on the text before it and the line it starts,
 * so a growing text keeps its cuts.
 */
export function markdownCuts(
  text: string,
  from: MarkdownCuts = { cuts: [], read: 0, fence: "", fenceQuoted: false, fenceColumn: 0, blank: false },
): MarkdownCuts {
  const cuts = [...from.cuts];
  let { read, fence, fenceQuoted, fenceColumn, blank } = from;
  let start = cuts.length > 0 ? cuts[cuts.length - 1] : 0;
  const cut = (at: number) => {
    cuts.push(at);
    start = at;
  };
  // Cuts before the line that begins at `read`, outside a fence, then after spaces inside it if it
  // is that long (never in a line that could open a fence, whose end decides whether it does).
  const enterLine = (line: string, isBlank: boolean, end: number) => {
    if (isBlank) return;
    if ((blank && read - start >= PIECE_MIN && !JOINS.test(line)) || read - start >= PIECE_BLOCK) cut(read);
    if (FENCE.test(line)) return;
    for (;;) {
      SPACES.lastIndex = Math.max(start, read) + PIECE_BLOCK - 1;
      const space = SPACES.exec(text);
      if (!space || space.index >= end) return;
      cut(space.index + 1);
    }
  };
  for (let nl = text.indexOf("\n", read); nl >= 0; read = nl + 1, nl = text.indexOf("\n", read)) {
    const line = text.slice(read, nl);
    const isBlank = line.trim() === "";
    const mark = line.includes("`") || line.includes("~") ? FENCE.exec(line) : null;
    // A fence also ends with the quote or list item it was opened in.
    if (fence !== "" && !isBlank && ((fenceQuoted && !/^[ \t]*>/.test(line)) || line.search(/[^ ]/) < fenceColumn)) fence = "";
    if (fence !== "") {
      if (mark && mark[2][0] === fence[0] && mark[2].length >= fence.length && mark[3].trim() === "") fence = "";
    } else {
      enterLine(line, isBlank, nl);
      // A backtick fence's info string holds no backtick; otherwise it is inline code.
      if (mark && !(mark[2][0] === "`" && mark[3].includes("`"))) {
        fence = mark[2];
        fenceQuoted = mark[1].includes(">");
        // An indented fence is taken to sit in a list item, whose content column it marks.
        fenceColumn = fenceQuoted ? 0 : mark[1].length;
      }
    }
    blank = isBlank;
  }
  // A line still growing is cut as it will be once whole, when it is long enough that how it begins
  // is settled; it is read again once it ends, and that adds no cut already made.
  if (fence === "" && text.length - read >= PIECE_BLOCK) {
    NON_BLANK.lastIndex = read;
    // How the line begins is all that enterLine reads of it.
    if (NON_BLANK.exec(text)) enterLine(text.slice(read, read + 256), false, text.length);
  }
  return { cuts, read, fence, fenceQuoted, fenceColumn, blank };
}

/** Remembers the pieces of the last text it was given, for a text that mostly grows at its end: the
 *  settled pieces it hands out stay the same strings, so a view can skip them by identity. */
export class TextPieces<C extends Cuts = Cuts> {
  private text = "";
  private found: C | undefined;
  private settled: string[] = [];

  /** `cut` finds where a text is cut: textCuts for plain text, markdownCuts for Markdown. */
  constructor(private readonly cut: (text: string, from?: C) => C = textCuts as unknown as (text: string, from?: C) => C) {}

  /** The settled pieces and the growing rest of `text`. */
  split(text: string): { settled: readonly string[]; rest: string } {
    const old = this.found?.cuts ?? [];
    // A text that is not the old one grown (a reply read again after a gap) is cut afresh.
    const grown = text.length >= this.text.length && text.startsWith(this.text);
    if (!grown) {
      this.found = undefined;
      this.settled = [];
    }
    const known = grown ? old.length : 0;
    this.found = this.cut(text, this.found);
    this.text = text;
    const cuts = this.found.cuts;
    if (cuts.length > known) {
      this.settled = [...this.settled];
      for (let k = known; k < cuts.length; k++) this.settled.push(text.slice(k > 0 ? cuts[k - 1] : 0, cuts[k]));
    }
    return { settled: this.settled, rest: text.slice(cuts.length > 0 ? cuts[cuts.length - 1] : 0) };
  }
}
