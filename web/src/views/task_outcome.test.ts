import { describe, expect, test } from "vitest";
import type { ChatMessage, ChatSession, MessagePage, ToolAction } from "../types";
import { codeSpans, outcomeOf, workspaceApproval } from "./task_outcome";

const message = (role: ChatMessage["role"], content: string, extra: Partial<ChatMessage> = {}) => ({ id: `${role}-${content.length}`, session_id: "s", role, content, reasoning: "", status: "done", ...extra }) as ChatMessage;
const action = (tool: string, category: ToolAction["category"], status: ToolAction["status"], args: string) =>
  ({ id: `${tool}-${args}`, session_id: "s", message_id: "m", call_id: "c", tool, category, summary: tool, arguments: args, preview: null, status, decision: null, result: null, error: null, created_at: "", finished_at: null }) as ToolAction;
const page = (messages: ChatMessage[], actions: ToolAction[] = []): MessagePage => ({ messages, actions, has_older: false });

describe("a finished task's outcome", () => {
  test.each([
    ["the first paragraph of the last answer, on one line", [message("assistant", "Old answer."), message("assistant", "Wrote the\ntable.\n\nDetails follow.")], "Wrote the table."],
    ["a notice or an empty last step is passed over", [message("assistant", "The real answer."), message("assistant", "", {}), message("assistant", "Context was summarised.", { notice: true } as Partial<ChatMessage>)], "The real answer."],
    ["no answer at all", [message("user", "Do it.")], ""],
  ])("%s", (_, messages, summary) => {
    expect(outcomeOf(page(messages)).summary).toBe(summary);
  });

  test("a long answer is cut at a word, and marked", () => {
    const long = `${"word ".repeat(100)}end`;
    const { summary } = outcomeOf(page([message("assistant", long)]));
    expect(summary.endsWith("word…")).toBe(true);
    expect(summary.length).toBeLessThanOrEqual(281);
  });

  test("the files are those of finished writes, each once, in order", () => {
    const actions = [
      action("write_file", "write", "done", JSON.stringify({ path: "b.md", content: "x" })),
      action("edit_file", "write", "done", JSON.stringify({ path: "a.md", old_text: "x", new_text: "y" })),
      action("write_file", "write", "done", JSON.stringify({ path: "b.md", content: "y" })),
      action("write_file", "write", "denied", JSON.stringify({ path: "declined.md", content: "x" })),
      action("workspace_read", "read", "done", JSON.stringify({ path: "read.md" })),
      action("write_file", "write", "done", "not json"),
    ];
    expect(outcomeOf(page([], actions)).files).toEqual(["b.md", "a.md"]);
  });
});

describe("a new task's approval", () => {
  const chat = (access: ChatSession["access"], approval: ChatSession["approval"]) => ({ access, approval }) as ChatSession;
  test.each([
    ["the latest chat that edits gives it", [chat("ask", "manual"), chat("agent", "accept_edits"), chat("edit", "bypass")], "accept_edits"],
    ["chats that cannot edit do not count", [chat("none", "manual"), chat("ask", "manual")], "auto"],
    ["without chats it runs on by itself", [], "auto"],
  ])("%s", (_, chats, expected) => {
    expect(workspaceApproval(chats)).toBe(expected);
  });
});

describe("a summary's inline code", () => {
  test.each([
    ["plain text stays one stretch", "Wrote the table.", [{ code: false, text: "Wrote the table." }]],
    [
      "backticks mark code",
      "Renamed `load` in `src/a.py`.",
      [
        { code: false, text: "Renamed " },
        { code: true, text: "load" },
        { code: false, text: " in " },
        { code: true, text: "src/a.py" },
        { code: false, text: "." },
      ],
    ],
    ["a backtick cut from its partner stays", "Ran `pytest -q and…", [{ code: false, text: "Ran `pytest -q and…" }]],
    ["an empty pair is text", "Between `` and", [{ code: false, text: "Between `` and" }]],
  ])("%s", (_, summary, spans) => {
    expect(codeSpans(summary)).toEqual(spans);
  });
});
