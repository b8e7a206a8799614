// The read-only code view: CodeMirror 6 with line numbers, highlighting by the
// file's language (loaded on demand) and a marked line that a search result or a
// link can point at. Colours come from the page's theme variables (styles.css).
import { Compartment, EditorState, StateEffect, StateField, type Extension } from "@codemirror/state";
import { Decoration, EditorView, lineNumbers, type DecorationSet } from "@codemirror/view";
import { syntaxHighlighting } from "@codemirror/language";
import { classHighlighter } from "@lezer/highlight";
import { languageFor, loadLanguage } from "./languages";

const markLine = StateEffect.define<number | null>();
const markedLineDecoration = Decoration.line({ class: "cm-marked-line" });

const markedLine = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(value, tr) {
    for (const e of tr.effects) {
      if (e.is(markLine)) {
        if (e.value === null) return Decoration.none;
        const line = tr.state.doc.line(e.value);
        return Decoration.set([markedLineDecoration.range(line.from)]);
      }
    }
    return value.map(tr.changes);
  },
  provide: (f) => EditorView.decorations.from(f),
});

export interface CodeView {
  /** Shows a file's text with the highlighting of its path. */
  show(path: string, text: string): void;
  /** Marks a line (1-based, clamped to the text) and scrolls it into the middle; null unmarks. */
  goToLine(line: number | null): void;
  destroy(): void;
}

export function createCodeView(parent: HTMLElement): CodeView {
  const language = new Compartment();
  const base: Extension = [
    lineNumbers(),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    EditorView.contentAttributes.of({ "aria-label": "File text", tabindex: "0" }),
    syntaxHighlighting(classHighlighter),
    markedLine,
    language.of([]),
  ];
  const view = new EditorView({ parent, state: EditorState.create({ doc: "", extensions: base }) });
  let shown = 0;

  return {
    show(path, text) {
      const generation = ++shown;
      view.setState(EditorState.create({ doc: text, extensions: base }));
      loadLanguage(languageFor(path)).then((ext) => {
        if (generation === shown) view.dispatch({ effects: language.reconfigure(ext) });
      });
    },
    goToLine(line) {
      if (line === null) {
        view.dispatch({ effects: markLine.of(null) });
        return;
      }
      const n = Math.min(Math.max(1, line), view.state.doc.lines);
      const pos = view.state.doc.line(n).from;
      view.dispatch({
        selection: { anchor: pos },
        effects: [markLine.of(n), EditorView.scrollIntoView(pos, { y: "center" })],
      });
    },
    destroy() {
      view.destroy();
    },
  };
}
