// The code view and the code editor: CodeMirror 6 with line numbers, highlighting by the
// file's language (loaded on demand), find (Ctrl+F) and, in the view, a marked line that a
// search result or a link can point at. Colours come from the page's theme variables (styles.css).
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { highlightSelectionMatches, openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, StateEffect, StateField, type Extension } from "@codemirror/state";
import { Decoration, EditorView, drawSelection, highlightActiveLine, keymap, lineNumbers, type DecorationSet } from "@codemirror/view";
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

// The views on the page, newest last: Ctrl+F from outside any of them finds in the newest.
const views: EditorView[] = [];

function track(view: EditorView): EditorView {
  views.push(view);
  return view;
}

function untrack(view: EditorView) {
  const at = views.indexOf(view);
  if (at >= 0) views.splice(at, 1);
  view.destroy();
}

/** Opens the find bar of the code view the keys were meant for; false when no file is shown. */
export function openSearchInCode(): boolean {
  const inside = views.find((v) => v.dom.contains(document.activeElement));
  const view = inside ?? [...views].reverse().find((v) => v.dom.isConnected && v.dom.offsetParent !== null);
  if (!view) return false;
  openSearchPanel(view);
  return true;
}

const finding: Extension = [search({ top: true }), highlightSelectionMatches(), keymap.of(searchKeymap)];

export function createCodeView(parent: HTMLElement): CodeView {
  const language = new Compartment();
  const base: Extension = [
    lineNumbers(),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    EditorView.contentAttributes.of({ "aria-label": "File text", tabindex: "0" }),
    syntaxHighlighting(classHighlighter),
    finding,
    markedLine,
    language.of([]),
  ];
  const view = track(new EditorView({ parent, state: EditorState.create({ doc: "", extensions: base }) }));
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
      untrack(view);
    },
  };
}

export interface CodeEditor {
  text(): string;
  /** Puts a new text in, as one step that undo can take back. */
  replace(text: string): void;
  focus(): void;
  destroy(): void;
}

/** An editable file: highlighting, line numbers, Tab indents, undo and find. */
export function createCodeEditor(parent: HTMLElement, path: string, text: string, onChange: (text: string) => void): CodeEditor {
  const language = new Compartment();
  const view = track(
    new EditorView({
      parent,
      state: EditorState.create({
        doc: text,
        extensions: [
          lineNumbers(),
          history(),
          drawSelection(),
          highlightActiveLine(),
          syntaxHighlighting(classHighlighter),
          finding,
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          EditorView.contentAttributes.of({ "aria-label": "New text" }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) onChange(u.state.doc.toString());
          }),
          language.of([]),
        ],
      }),
    }),
  );
  loadLanguage(languageFor(path)).then((ext) => {
    if (views.includes(view)) view.dispatch({ effects: language.reconfigure(ext) });
  });
  return {
    text: () => view.state.doc.toString(),
    replace(next) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: next } });
    },
    focus: () => view.focus(),
    destroy: () => untrack(view),
  };
}
