import { Component, type ComponentChildren, type VNode } from "preact";
import { useRef } from "preact/hooks";
import { GFM, parser } from "@lezer/markdown";
import type { SyntaxNode } from "@lezer/common";
import { TextPieces, markdownCuts, type MarkdownCuts } from "../text_pieces";

// Markdown from a model is drawn straight from its syntax tree into elements. Nothing in it ever
// reaches the page as markup: raw HTML is shown as the text it is, links lead only to web
// addresses (the page's click handler opens them outside the window), and images are never loaded.

const markdown = parser.configure(GFM);

const WEB = /^https?:\/\/[^\s]/i;
// Marks whose text the elements stand for.
const MARKS = new Set(["EmphasisMark", "CodeMark", "LinkMark", "HeaderMark", "QuoteMark", "ListMark", "StrikethroughMark", "TableDelimiter"]);
const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", copy: "©", reg: "®", trade: "™", hellip: "…", mdash: "—", ndash: "–", laquo: "«", raquo: "»", middot: "·", times: "×", deg: "°" };
const ESCAPED = /\\([!-/:-@[-`{-~])/g;

type Child = VNode | string;
type Refs = Map<string, string>;

function entity(text: string): string {
  const code = /^&#[xX]([0-9a-fA-F]{1,6});$/.exec(text) ?? /^&#([0-9]{1,7});$/.exec(text);
  if (code) {
    const n = parseInt(code[1], /^&#[xX]/.test(text) ? 16 : 10);
    return n > 0 && n <= 0x10ffff && !(n >= 0xd800 && n <= 0xdfff) ? String.fromCodePoint(n) : "\ufffd";
  }
  return ENTITIES[text.slice(1, -1)] ?? text;
}

const label = (text: string) => text.slice(1, -1).trim().replace(/\s+/g, " ").toLowerCase();

/** The web address a link or image leads to, or null for anything that is not one. */
function target(node: SyntaxNode, src: string, refs: Refs): string | null {
  const url = node.getChild("URL");
  let href: string | undefined;
  if (url) href = src.slice(url.from, url.to).replace(/^<(.*)>$/s, "$1").replace(ESCAPED, "$1");
  else {
    const ref = node.getChild("LinkLabel");
    const marks = node.getChildren("LinkMark");
    // [text][] and [text] name themselves.
    const name = ref ? src.slice(ref.from, ref.to) : marks.length >= 2 ? src.slice(marks[0].to - 1, marks[1].to) : "";
    href = refs.get(label(name === "[]" ? src.slice(marks[0].to - 1, marks[1].to) : name));
  }
  return href !== undefined && WEB.test(href) ? href : null;
}

const link = (href: string, children: ComponentChildren, key: number) => (
  <a key={key} href={href} rel="noreferrer">
    {children}
  </a>
);

/** The inline content of `node` from `from` to `to`: its text between children, and the children drawn. */
function inline(node: SyntaxNode, src: string, refs: Refs, from = node.from, to = node.to): Child[] {
  const out: Child[] = [];
  let at = from;
  for (let c = node.firstChild; c; c = c.nextSibling) {
    if (c.to <= from || c.from >= to) continue;
    if (c.from > at) out.push(src.slice(at, c.from));
    const drawn = inlineNode(c, src, refs);
    if (drawn !== null) out.push(drawn);
    at = c.to;
  }
  if (to > at) out.push(src.slice(at, to));
  return out;
}

/** Inline content between a link's or image's brackets. */
function bracketed(node: SyntaxNode, src: string, refs: Refs): Child[] {
  const marks = node.getChildren("LinkMark");
  return marks.length >= 2 ? inline(node, src, refs, marks[0].to, marks[1].from) : [src.slice(node.from, node.to)];
}

function inlineNode(node: SyntaxNode, src: string, refs: Refs): Child | null {
  const text = src.slice(node.from, node.to);
  const key = node.from;
  switch (node.name) {
    case "Emphasis":
      return <em key={key}>{inline(node, src, refs)}</em>;
    case "StrongEmphasis":
      return <strong key={key}>{inline(node, src, refs)}</strong>;
    case "Strikethrough":
      return <del key={key}>{inline(node, src, refs)}</del>;
    case "InlineCode": {
      const marks = node.getChildren("CodeMark");
      let code = src.slice(marks[0]?.to ?? node.from, marks[1]?.from ?? node.to).replace(/\n/g, " ");
      if (/^ .*[^ ].* $/s.test(code)) code = code.slice(1, -1);
      return <code key={key}>{code}</code>;
    }
    case "Link": {
      const href = target(node, src, refs);
      return href ? link(href, bracketed(node, src, refs), key) : text;
    }
    case "Image": {
      // Shown by its description, never fetched: a picture's address tells its server who is reading.
      const href = target(node, src, refs);
      const alt = bracketed(node, src, refs);
      const shown = alt.length > 0 ? alt : href ?? "";
      return href ? link(href, shown, key) : <span key={key}>{shown}</span>;
    }
    case "Autolink":
    case "URL": {
      const url = node.name === "URL" ? text : src.slice(node.getChild("URL")?.from ?? node.from, node.getChild("URL")?.to ?? node.to);
      return WEB.test(url) ? link(url, url, key) : text;
    }
    case "Escape":
      return text.slice(1);
    case "Entity":
      return entity(text);
    case "HardBreak":
      return <br key={key} />;
    default:
      // Marks are drawn by their elements; raw HTML, comments and anything unknown stay text.
      return MARKS.has(node.name) ? null : text;
  }
}

/** The text of a code block: its lines without the quote marks of the containers around it. */
function codeText(node: SyntaxNode, src: string): string {
  return node
    .getChildren("CodeText")
    .map((c) => src.slice(c.from, c.to))
    .join("")
    .replace(/\n$/, "");
}

/** Whether a list is loose: a blank line between its items or between the blocks of one. */
function loose(list: SyntaxNode, src: string): boolean {
  const blocks: SyntaxNode[] = [];
  for (let item = list.firstChild; item; item = item.nextSibling)
    for (let c = item.firstChild; c; c = c.nextSibling) if (c.name !== "ListMark") blocks.push(c);
  for (let k = 1; k < blocks.length; k++) if (/\n[ \t>]*\n/.test(src.slice(blocks[k - 1].to, blocks[k].from))) return true;
  return false;
}

function alignments(delimiter: string): (string | undefined)[] {
  return delimiter
    .trim()
    .replace(/^\||\|$/g, "")
    .split("|")
    .map((cell) => {
      const c = cell.trim();
      return c.startsWith(":") && c.endsWith(":") ? "center" : c.endsWith(":") ? "right" : c.startsWith(":") ? "left" : undefined;
    });
}

function tableRow(row: SyntaxNode, src: string, refs: Refs, head: boolean, align: (string | undefined)[]): VNode {
  const cells = row.getChildren("TableCell");
  const Cell = head ? "th" : "td";
  // A row with fewer cells than the head is filled out; cells past it are dropped, as the head decides.
  return (
    <tr key={row.from}>
      {align.map((a, i) => (
        <Cell key={i} style={a ? { textAlign: a } : undefined}>
          {cells[i] ? inline(cells[i], src, refs) : null}
        </Cell>
      ))}
    </tr>
  );
}

function blocks(node: SyntaxNode, src: string, refs: Refs, tight = false): Child[] {
  const out: Child[] = [];
  for (let c = node.firstChild; c; c = c.nextSibling) {
    const drawn = block(c, src, refs, tight);
    if (drawn !== null) out.push(drawn);
  }
  return out;
}

function block(node: SyntaxNode, src: string, refs: Refs, tight: boolean): Child | null {
  const key = node.from;
  const heading = /^(?:ATX|Setext)Heading(\d)$/.exec(node.name);
  if (heading) {
    const H = `h${heading[1]}` as "h1";
    return <H key={key}>{trimmed(inline(node, src, refs))}</H>;
  }
  switch (node.name) {
    case "Paragraph":
      return tight ? <span key={key} class="md-tight">{inline(node, src, refs)}</span> : <p key={key}>{inline(node, src, refs)}</p>;
    case "Blockquote":
      return <blockquote key={key}>{blocks(node, src, refs)}</blockquote>;
    case "BulletList":
    case "OrderedList": {
      const isTight = !loose(node, src);
      const items = node.getChildren("ListItem").map((item) => {
        const task = item.getChild("Task");
        const marker = task?.getChild("TaskMarker");
        const done = marker ? /x/i.test(src.slice(marker.from, marker.to)) : false;
        return (
          <li key={item.from} class={task ? "md-task" : undefined}>
            {task && marker ? (
              taskLine(isTight, [
                <input key="box" type="checkbox" disabled checked={done} aria-label={done ? "Done" : "Not done"} />,
                ...inline(task, src, refs, marker.to, task.to),
              ])
            ) : null}
            {blocks(item, src, refs, isTight)}
          </li>
        );
      });
      if (node.name === "BulletList") return <ul key={key} class={isTight ? "md-tight-list" : undefined}>{items}</ul>;
      const first = node.firstChild?.getChild("ListMark");
      const start = first ? parseInt(src.slice(first.from, first.to), 10) : 1;
      return (
        <ol key={key} start={start !== 1 ? start : undefined} class={isTight ? "md-tight-list" : undefined}>
          {items}
        </ol>
      );
    }
    case "HorizontalRule":
      return <hr key={key} />;
    case "FencedCode":
    case "CodeBlock":
      return (
        <pre key={key}>
          <code>{codeText(node, src)}</code>
        </pre>
      );
    case "Table": {
      const delimiter = node.getChildren("TableDelimiter").find((d) => src.slice(d.from, d.to).includes("-"));
      const head = node.getChild("TableHeader");
      const align = alignments(delimiter ? src.slice(delimiter.from, delimiter.to) : "");
      return (
        <div key={key} class="md-table">
          <table>
            {head && <thead>{tableRow(head, src, refs, true, align)}</thead>}
            <tbody>{node.getChildren("TableRow").map((row) => tableRow(row, src, refs, false, align))}</tbody>
          </table>
        </div>
      );
    }
    case "LinkReference":
    case "ListMark":
    case "QuoteMark":
    case "Task":
      return null;
    default:
      // Raw HTML blocks, comments and anything unknown: the text as written.
      return (
        <div key={key} class="md-raw">
          {src.slice(node.from, node.to)}
        </div>
      );
  }
}

const taskLine = (tight: boolean, children: Child[]) => (tight ? <span class="md-tight">{children}</span> : <p>{children}</p>);

// A heading's text without the spaces around it that the marks leave.
function trimmed(parts: Child[]): Child[] {
  const out = [...parts];
  if (typeof out[0] === "string") out[0] = out[0].trimStart();
  const last = out.length - 1;
  if (typeof out[last] === "string") out[last] = (out[last] as string).trimEnd();
  return out;
}

/** The elements of a Markdown text, one per block. */
export function renderMarkdown(src: string): Child[] {
  const top = markdown.parse(src).topNode;
  const refs: Refs = new Map();
  for (const def of top.getChildren("LinkReference")) {
    const name = def.getChild("LinkLabel");
    const url = def.getChild("URL");
    if (name && url) {
      const key = label(src.slice(name.from, name.to));
      // The first definition of a name wins.
      if (!refs.has(key)) refs.set(key, src.slice(url.from, url.to).replace(/^<(.*)>$/s, "$1").replace(ESCAPED, "$1"));
    }
  }
  return blocks(top, src, refs);
}

/** One settled stretch of a text, parsed and drawn once. */
class Piece extends Component<{ text: string }> {
  shouldComponentUpdate(next: { text: string }) {
    return next.text !== this.props.text;
  }
  render() {
    return <div class="chat-text-piece">{renderMarkdown(this.props.text)}</div>;
  }
}

/** Model text as Markdown. A text that grows (a reply streaming in) is cut between blocks, so only
 *  its last stretch is parsed and drawn again. */
export function Markdown({ text }: { text: string }) {
  const pieces = useRef<TextPieces<MarkdownCuts> | null>(null);
  pieces.current ??= new TextPieces<MarkdownCuts>(markdownCuts);
  const { settled, rest } = pieces.current.split(text);
  return (
    <div class="chat-markdown">
      {settled.map((piece, i) => (
        <Piece key={i} text={piece} />
      ))}
      {rest !== "" && <Piece key="rest" text={rest} />}
    </div>
  );
}
