import { Component } from "preact";
import { useRef } from "preact/hooks";
import { TextPieces } from "../text_pieces";

const LINK = /\bhttps?:\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/g;

/** One settled stretch of a text, drawn once: its text never changes, so neither does its element. */
class Piece extends Component<{ text: string; settled?: boolean }> {
  shouldComponentUpdate(next: { text: string }) {
    return next.text !== this.props.text;
  }
  render() {
    const { text, settled } = this.props;
    // A settled piece ends with one line break at most; its own block stands for it.
    const shown = settled && text.endsWith("\n") ? text.slice(0, -1) : text;
    const parts: (string | preact.JSX.Element)[] = [];
    let last = 0;
    for (const match of shown.matchAll(LINK)) {
      parts.push(shown.slice(last, match.index));
      parts.push(
        <a key={match.index} href={match[0]} rel="noreferrer">
          {match[0]}
        </a>,
      );
      last = match.index! + match[0].length;
    }
    parts.push(shown.slice(last));
    return <div class="chat-text-piece">{parts}</div>;
  }
}

/** Text from a tool, a file or the user, as text (a model's answer is drawn as Markdown): line
 *  breaks kept, web addresses made links that open outside the window. Nothing in it is ever read
 *  as markup. A text that grows (a tool's output streaming in) redraws only its last stretch. */
export function Text({ text }: { text: string }) {
  const pieces = useRef<TextPieces | null>(null);
  pieces.current ??= new TextPieces();
  const { settled, rest } = pieces.current.split(text);
  return (
    <div class="chat-text">
      {settled.map((piece, i) => (
        <Piece key={i} text={piece} settled />
      ))}
      {rest !== "" && <Piece key="rest" text={rest} />}
    </div>
  );
}
