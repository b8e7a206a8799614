import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
import { shellQuote } from "../shell_words";
import type { ActionPreview, ActionStatus, ToolAction } from "../types";
import { afterResultLine } from "./action_output";
import { DiffFile } from "./diff_text";
import { TeamJobPanel } from "./team_job";

const STATUS_TEXT: Record<ActionStatus, string> = {
  running: "Running",
  awaiting_approval: "Waiting for you",
  done: "Done",
  failed: "Failed",
  denied: "Declined",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

const DECISION_TEXT: Record<string, string> = {
  auto: "Allowed by the chat's approval setting",
  approved: "Approved by you",
  denied: "Declined by you",
};

/** The title a leader's review of a job shows: the job named by its delegation's title (the core names it
 *  by its id, which tells the user nothing), or the core's own title while that delegation is not at hand. */
export function reviewTitle(action: ToolAction, delegations: ReadonlyMap<string, string>): string {
  if (action.tool !== "team_review") return action.summary;
  let args: { job_id?: unknown; decision?: unknown };
  try {
    args = JSON.parse(action.arguments);
  } catch {
    return action.summary;
  }
  const job = typeof args.job_id === "string" ? delegations.get(args.job_id) : undefined;
  if (job === undefined || typeof args.decision !== "string") return action.summary;
  return `Review “${job.replace(/^Delegate /, "")}”: ${args.decision.replace(/_/g, " ")}`;
}

/** The line the core adds to a command's result when the project folder's confinement refused it
 *  something; such a card offers the run outside the project. */
export const KEPT_INSIDE = "Tavlen keeps this command inside the project folder (Settings \u2192 Agent)";

/** One tool call of a reply as the core reports it: what it is, what it would do, and, while it
 *  waits, Approve and Decline. The card changes only when the core says the action changed. `title`
 *  stands for the core's summary where the page knows better (a review names its job). */
export function ActionCard({ action, title = action.summary }: { action: ToolAction; title?: string }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const waiting = action.status === "awaiting_approval";
  const worker = workerOf(action);
  const card = useRef<HTMLElement>(null);
  const decidedHere = useRef(false);
  // The buttons leave once the core reports the decision; the keyboard goes back to the message box,
  // where the user most likely types next, instead of staying on a card that takes no text.
  useLayoutEffect(() => {
    if (waiting || !decidedHere.current) return;
    decidedHere.current = false;
    const at = document.activeElement;
    if (!at || at === document.body || card.current?.contains(at)) composerOf(card.current)?.focus();
  }, [waiting]);
  const decide = async (approve: boolean) => {
    decidedHere.current = true;
    setBusy(true);
    try {
      await bridge.invoke("decide_action", { actionId: action.id, approve });
      setError(null);
    } catch (e) {
      decidedHere.current = false;
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const keptInside = action.tool === "run_command" && action.status === "done" && (action.result ?? "").includes(KEPT_INSIDE);
  const runOutside = async () => {
    setBusy(true);
    try {
      await bridge.invoke("run_outside_once", { actionId: action.id });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section ref={card} tabIndex={-1} class={`chat-action ${action.status}`} data-action={action.id} data-status={action.status} aria-label={title}>
      <header class="chat-action-head">
        <span class="chat-action-title">{title}</span>
        {worker && (
          <span class="muted chat-action-model" title={`Written by the worker ${worker} while it ran its job`}>
            by {worker}
          </span>
        )}
        <span class={`tag chat-action-status ${action.status}`}>{STATUS_TEXT[action.status] ?? action.status}</span>
      </header>
      {action.decision && <div class="chat-action-decision muted">{DECISION_TEXT[action.decision] ?? action.decision}</div>}
      {action.preview && <Preview preview={action.preview} open={waiting} />}
      {action.result !== null && <pre class="chat-action-result">{action.result}</pre>}
      {/* A commit reads back only the line its card already shows. */}
      {action.status === "done" && action.category !== "write" && action.tool !== "team_delegate" && action.tool !== "git_commit" && <ActionOutput action={action} />}
      {action.tool === "team_delegate" && <TeamJobPanel action={action} />}
      {action.error !== null && (
        <div class="chat-error" role="alert">
          {action.error}
        </div>
      )}
      {keptInside && (
        <div class="actions chat-action-buttons">
          <button class="button" disabled={busy} onClick={runOutside}>
            Run once outside the project
          </button>
        </div>
      )}
      {waiting && (
        <div class="actions chat-action-buttons">
          <button class="button primary" disabled={busy} onClick={() => decide(true)}>
            Approve
          </button>
          <button class="button" disabled={busy} onClick={() => decide(false)}>
            Decline
          </button>
        </div>
      )}
      {error && <div class="field-error" role="alert">{error}</div>}
    </section>
  );
}

/** The message box of the chat a card is in, or the card itself where the chat has none. */
function composerOf(card: HTMLElement | null): HTMLElement | null {
  return card?.closest(".chat-pane")?.querySelector<HTMLElement>("textarea.chat-input") ?? card;
}

/** Lines of a tool's output shown before the rest is folded away. */
const SHOWN_LINES = 20;

/** What the model read back from a finished call, so the user can check what its next step rests
 *  on: open at once for commands and git, whose output is the point, one click away for reads. A
 *  write's card shows its diff already; the model only reads back that it was done. */
function ActionOutput({ action }: { action: ToolAction }) {
  const runs = action.category === "execute" || action.category === "vcs";
  const [open, setOpen] = useState(runs);
  const [output, setOutput] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [whole, setWhole] = useState(false);
  useEffect(() => {
    if (!open || output !== undefined) return;
    let live = true;
    bridge.invoke<string | null>("action_output", { actionId: action.id }).then(
      (text) => live && setOutput(text),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [open, action.id, action.finished_at]);
  const body = output ? afterResultLine(output, action.result) : output;
  const lines = body ? body.replace(/\n+$/, "").split("\n") : [];
  const folded = !whole && lines.length > SHOWN_LINES;
  return (
    <details class="chat-output" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary class="muted">{runs ? "Output" : "What the model read"}</summary>
      {error && <div class="field-error" role="alert">{error}</div>}
      {(output === null || body === "") && <div class="muted">No output.</div>}
      {body && (
        <>
          <pre class="chat-output-text" tabIndex={0} aria-label={`Output of ${action.summary}`}>
            {folded ? lines.slice(0, SHOWN_LINES).join("\n") : lines.join("\n")}
          </pre>
          {folded && (
            <button type="button" class="link chat-output-more" onClick={() => setWhole(true)}>
              … {lines.length - SHOWN_LINES} more {lines.length - SHOWN_LINES === 1 ? "line" : "lines"}: show all
            </button>
          )}
        </>
      )}
    </details>
  );
}

/** The worker model that made this call itself, in a job that changes files directly; null for the
 *  chat's own calls, also those that apply a job's result. */
function workerOf(action: ToolAction): string | null {
  const job = action.provenance;
  if (!job || action.tool === "team_delegate" || !action.model_id) return null;
  return job.model_id === action.model_id && job.provider_id === action.provider_id ? action.model_id : null;
}

function Preview({ preview, open }: { preview: ActionPreview; open: boolean }) {
  switch (preview.kind) {
    case "patch":
      return (
        <div class="chat-preview">
          {preview.files.map((f) => (
            <DiffFile
              key={f.path}
              path={f.path}
              text={f.diff}
              additions={f.additions}
              deletions={f.deletions}
              isNew={f.is_new}
              readOnly={f.read_only}
              open={open}
            />
          ))}
        </div>
      );
    case "command":
      return (
        <div class="chat-preview">
          <pre class="chat-command">
            <span aria-hidden="true">$ </span>
            {[preview.program, ...preview.args].map(shellQuote).join(" ")}
          </pre>
          <div class="muted chat-cwd">
            in <code>{preview.cwd}</code>
          </div>
          {preview.outside !== undefined && (
            <div class="chat-outside" role="note">
              <strong>Outside the workspace</strong>
              <pre>{preview.outside}</pre>
              <div>Once approved, it runs without being kept inside the project folder.</div>
            </div>
          )}
        </div>
      );
    case "outside":
      return (
        <div class="chat-preview chat-outside" role="note">
          <code>{preview.path}</code>
          <div>{preview.reason}</div>
        </div>
      );
    case "commit":
      return (
        <div class="chat-preview">
          <pre class="chat-commit-message">{preview.message}</pre>
          <ul class="chat-paths">
            {preview.paths.map((p) => (
              <li key={p}>
                <code>{p}</code>
              </li>
            ))}
          </ul>
        </div>
      );
  }
}
