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

/** Remembers the pieces of the last text it was given, for a text that mostly grows at its end: the
 *  settled pieces it hands out stay the same strings, so a view can skip them by identity. */
export class TextPieces {
  private text = "";
  private found: Cuts = { cuts: [], read: 0 };
  private settled: string[] = [];

  /** The settled pieces and the growing rest of `text`. */
  split(text: string): { settled: readonly string[]; rest: string } {
    const old = this.found.cuts;
    // A text that is not the old one grown (a reply read again after a gap) is cut afresh.
    const grown = text.length >= this.text.length && text.startsWith(this.text);
    if (!grown) {
      this.found = { cuts: [], read: 0 };
      this.settled = [];
    }
    const known = grown ? old.length : 0;
    this.found = textCuts(text, this.found);
    this.text = text;
    const cuts = this.found.cuts;
    if (cuts.length > known) {
      this.settled = [...this.settled];
      for (let k = known; k < cuts.length; k++) this.settled.push(text.slice(k > 0 ? cuts[k - 1] : 0, cuts[k]));
    }
    return { settled: this.settled, rest: text.slice(cuts.length > 0 ? cuts[cuts.length - 1] : 0) };
  }
}
