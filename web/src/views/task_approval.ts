// What a task's access and approval mean for a run nobody watches, said in the task form before it is
// queued: a task that stops at its first edit with nothing said looks broken.
import type { AccessMode, ApprovalMode } from "../types";

/** One line on where an unattended run with these settings waits for the user. A step that reaches
 *  outside the project folder waits in every mode; the lines leave that rare case to the cards. */
export function unattendedLine(access: AccessMode, approval: ApprovalMode): string {
  // Reading never waits, so a task that may only read runs through whatever the approval says.
  if (access === "none" || access === "ask") return "This task only reads, so it runs to its end without waiting for you.";
  const runs = access === "agent";
  switch (approval) {
    case "manual":
      return runs
        ? "This task will wait for you at every edit, command and commit: open its chat to approve each one."
        : "This task will wait for you at every edit: open its chat to approve each one.";
    case "accept_edits":
      return runs
        ? "This task makes its edits by itself, and will wait for you at every command and commit."
        : "This task makes its edits by itself and runs to its end without waiting for you.";
    case "auto":
      return runs
        ? "This task makes its edits and runs harmless commands by itself; it will wait for you at other commands and at commits."
        : "This task makes its edits by itself and runs to its end without waiting for you.";
    case "plan":
      return "This task only reads and writes a plan: it changes no file, runs no command and does not wait for you.";
    case "bypass":
      return "This task runs every step by itself without asking you, unless a step reaches outside the project folder.";
  }
}
