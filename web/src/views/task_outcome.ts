// What the task board reads from a workspace's chats: the approval a new task starts from, and what a
// finished task's chat says it did.
import type { ApprovalMode, ChatSession, MessagePage } from "../types";

/** A task's approval when its workspace has no chat that edits to take it from: one that lets the run go on
 *  by itself with edits and harmless commands. */
export const UNATTENDED: ApprovalMode = "auto";

/** The approval of the workspace's latest chat whose model may edit (the list comes newest first). */
export function workspaceApproval(chats: ChatSession[]): ApprovalMode {
  return chats.find((c) => c.access === "edit" || c.access === "agent")?.approval ?? UNATTENDED;
}

const SUMMARY_LIMIT = 280;

/** The summary of a task's chat: the first paragraph of its last answer, cut at a word near the limit;
 *  and the paths its finished writes named, each once. */
export function outcomeOf(page: MessagePage): { summary: string; files: string[] } {
  const last = [...page.messages].reverse().find((m) => m.role === "assistant" && !m.notice && m.content.trim() !== "");
  let summary = (last?.content.trim().split(/\n\s*\n/)[0] ?? "").replace(/\s+/g, " ");
  if (summary.length > SUMMARY_LIMIT) {
    const cut = summary.lastIndexOf(" ", SUMMARY_LIMIT);
    summary = `${summary.slice(0, cut > SUMMARY_LIMIT / 2 ? cut : SUMMARY_LIMIT)}…`;
  }
  const files: string[] = [];
  for (const a of page.actions) {
    if (a.category !== "write" || a.status !== "done") continue;
    let path: unknown = null;
    try {
      path = (JSON.parse(a.arguments) as { path?: unknown }).path;
    } catch {
      // Arguments that are not JSON name no file.
    }
    if (typeof path === "string" && path !== "" && !files.includes(path)) files.push(path);
  }
  return { summary, files };
}


/** A summary's stretches of plain text and of inline code (between single backticks), in order; a
 *  backtick without its partner (an answer cut short) stays as written. */
export function codeSpans(summary: string): { code: boolean; text: string }[] {
  return summary
    .split(/(`[^`]+`)/)
    .filter((part) => part !== "")
    .map((part) => (/^`[^`]+`$/.test(part) ? { code: true, text: part.slice(1, -1) } : { code: false, text: part }));
}
