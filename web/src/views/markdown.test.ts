import { describe, expect, it } from "vitest";
import type { VNode } from "preact";
import { renderMarkdown } from "./markdown";
import { TextPieces, markdownCuts, type MarkdownCuts } from "../text_pieces";

type Drawn = VNode | string | null | undefined | boolean | Drawn[];

const escape = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// Elements written out as markup, to read what a text draws. Only elements the renderer built
// appear as tags; every string is escaped, so raw markup in a text shows up as &lt;...
function html(drawn: Drawn): string {
  if (drawn === null || drawn === undefined || typeof drawn === "boolean") return "";
  if (Array.isArray(drawn)) return drawn.map(html).join("");
  if (typeof drawn === "string") return escape(drawn);
  if (typeof drawn.type !== "string") throw new Error("only elements are drawn");
  const props = drawn.props as Record<string, unknown>;
  const attrs = Object.entries(props)
    .filter(([name, value]) => name !== "children" && value !== undefined && value !== false)
    .map(([name, value]) => (value === true ? ` ${name}` : ` ${name}="${typeof value === "object" ? JSON.stringify(value) : String(value)}"`))
    .join("");
  return `<${drawn.type}${attrs}>${html(props.children as Drawn)}</${drawn.type}>`;
}

const md = (text: string) => html(renderMarkdown(text));

// Every element type the renderer made, to prove what was never made.
function tags(drawn: Drawn, out = new Set<string>()): Set<string> {
  if (Array.isArray(drawn)) drawn.forEach((d) => tags(d, out));
  else if (drawn && typeof drawn === "object") {
    out.add(String(drawn.type));
    tags((drawn.props as { children?: Drawn }).children, out);
  }
  return out;
}

describe("renderMarkdown", () => {
  it.each([
    ["raw HTML inline", "It holds <img src=x onerror=alert(1)> and <script>alert(2)</script>.", "<p>It holds &lt;img src=x onerror=alert(1)&gt; and &lt;script&gt;alert(2)&lt;/script&gt;.</p>"],
    ["a raw HTML block", "<script>\nalert(1)\n</script>", '<div class="md-raw">&lt;script&gt;\nalert(1)\n&lt;/script&gt;</div>'],
    ["an image block", '<img src="x" onerror="alert(1)">', '<div class="md-raw">&lt;img src="x" onerror="alert(1)"&gt;</div>'],
    ["a script link", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["a data link", "[x](data:text/html,hi) <file:///etc/passwd>", "<p>[x](data:text/html,hi) &lt;file:///etc/passwd&gt;</p>"],
    ["an image", "![a cat](http://cats.example/c.png) ![local](file:///c.png)", '<p><a href="http://cats.example/c.png" rel="noreferrer">a cat</a> <span>local</span></p>'],
  ])("shows %s as text, making no element of it", (_, text, want) => {
    expect(md(text)).toBe(want);
    const made = tags(renderMarkdown(text));
    for (const tag of ["img", "script", "iframe", "object"]) expect(made.has(tag)).toBe(false);
  });

  it.each([
    ["headings", "# One\n\nTwo\n---\n### Three ###", "<h1>One</h1><h2>Two</h2><h3>Three</h3>"],
    ["emphasis and code", "*a* **b** ~~c~~ `<d>` ``` e`f ```", "<p><em>a</em> <strong>b</strong> <del>c</del> <code>&lt;d&gt;</code> <code>e`f</code></p>"],
    ["escapes and entities", "\\*not\\* &amp; &#65; &lt;b&gt; &bogus;", "<p>*not* &amp; A &lt;b&gt; &amp;bogus;</p>"],
    ["line breaks", "one\ntwo  \nthree", "<p>one\ntwo<br></br>three</p>"],
    [
      "links",
      "[site](https://example.com \"t\") <http://a.example> see https://b.example/x. [ref] [ref][] [no]\n\n[ref]: https://r.example",
      '<p><a href="https://example.com" rel="noreferrer">site</a> <a href="http://a.example" rel="noreferrer">http://a.example</a> see <a href="https://b.example/x" rel="noreferrer">https://b.example/x</a>. <a href="https://r.example" rel="noreferrer">ref</a> <a href="https://r.example" rel="noreferrer">ref</a> [no]</p>',
    ],
    ["a fence", "```cpp\nint main() {\n\n  return 0; // <b>\n}\n```\nafter", '<pre><code>int main() {\n\n  return 0; // &lt;b&gt;\n}</code></pre><p>after</p>'],
    ["an indented block", "    a\n      b", "<pre><code>a\n  b</code></pre>"],
    ["a fence in a quote", "> ```\n> x\n>\n> y\n> ```\n> said", "<blockquote><pre><code>x\n\ny</code></pre><p>said</p></blockquote>"],
    [
      "a table",
      "| a | b | c |\n|:--|--:|:-:|\n| `1` | **2** |\n| 4 | 5 | 6 | 7 |",
      '<div class="md-table"><table><thead><tr><th style="{"textAlign":"left"}">a</th><th style="{"textAlign":"right"}">b</th><th style="{"textAlign":"center"}">c</th></tr></thead><tbody><tr><td style="{"textAlign":"left"}"><code>1</code></td><td style="{"textAlign":"right"}"><strong>2</strong></td><td style="{"textAlign":"center"}"></td></tr><tr><td style="{"textAlign":"left"}">4</td><td style="{"textAlign":"right"}">5</td><td style="{"textAlign":"center"}">6</td></tr></tbody></table></div>',
    ],
    [
      "nested lists",
      "- a\n  1. b\n  2. c\n- d\n\n3. e\n\n   f\n4. g",
      '<ul class="md-tight-list"><li><span class="md-tight">a</span><ol class="md-tight-list"><li><span class="md-tight">b</span></li><li><span class="md-tight">c</span></li></ol></li><li><span class="md-tight">d</span></li></ul><ol start="3"><li><p>e</p><p>f</p></li><li><p>g</p></li></ol>',
    ],
    ["tasks", "- [x] done\n- [ ] open", '<ul class="md-tight-list"><li class="md-task"><span class="md-tight"><input type="checkbox" disabled checked aria-label="Done"></input> done</span></li><li class="md-task"><span class="md-tight"><input type="checkbox" disabled aria-label="Not done"></input> open</span></li></ul>'],
    ["a quote and a rule", "> a\n> b\n\n***", "<blockquote><p>a\n b</p></blockquote><hr></hr>"],
  ])("draws %s", (_, text, want) => expect(md(text)).toBe(want));
});

// Markdown whose blocks a careless cut would change: each sample is repeated so that it spans
// several pieces.
const filler = (i: number) => `Paragraph ${i} says ${"something plain ".repeat(8)}\n`;
const SAMPLES: [string, string][] = [
  ["a fence with blank lines", "```\nfirst\n\nsecond\n\n" + "code line\n\n".repeat(120) + "```\n"],
  ["an unclosed fence", "~~~\n" + "x\n\n".repeat(600)],
  ["a fence that a quote ends", "> ```\n> in the quote\n\n" + "after\n\n".repeat(300) + "```\n\nnow a fence\n\n" + "y\n\n".repeat(300)],
  ["a fence that a list item ends", "1. item\n   ```\n   code\n\n" + "after\n\n".repeat(300) + "```\n\nnow a fence\n\n" + "y\n\n".repeat(300)],
  ["a fence in a list item", "- item\n\n  ```\n" + "  code\n\n".repeat(200) + "  ```\n\n" + "- next\n\n".repeat(100)],
  ["a loose list", "1. first\n\n" + Array.from({ length: 200 }, (_, i) => `${i + 2}. item **${i}**\n\n   more of it\n`).join("\n")],
  ["indented code", "    " + "code\n\n    ".repeat(400) + "end\n"],
  ["tables and headings", "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n".repeat(60)],
  ["mixed", "## Part\n\n> quoted\n> text\n\n* a\n* b\n\n```js\nlet x = 1;\n\nx++;\n```\n\n".repeat(40)],
];

describe("markdownCuts", () => {
  it.each(SAMPLES)("cuts %s into pieces that draw what the whole draws", (_, body) => {
    const text = Array.from({ length: 20 }, (_, i) => filler(i)).join("\n") + "\n" + body + "\n" + filler(99);
    const whole = md(text);
    const pieces = new TextPieces<MarkdownCuts>(markdownCuts);
    // Grown in uneven steps, as a reply streams in.
    for (let at = 0; at < text.length; at += 1 + (at % 977)) pieces.split(text.slice(0, at));
    const { settled, rest } = pieces.split(text);
    expect(settled.length).toBeGreaterThan(0);
    expect(settled.join("") + rest).toBe(text);
    expect(markdownCuts(text).cuts).toEqual(settled.map((_, k) => settled.slice(0, k + 1).join("").length));
    expect([...settled, rest].map(md).join("")).toBe(whole);
  });
});
