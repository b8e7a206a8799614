import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
import { href } from "../route";
import type { AccessMode } from "../types";
import { ACCESS, Choice, ModelPicker } from "./chat";

interface StartedWork {
  branch: string;
  session_id: string | null;
  task_id: string | null;
  lfs_elsewhere: string | null;
}

const WORK_ACCESS = ACCESS.filter(([level]) => level !== "none");

/** Turns the open issue into work in the workspace: a chat on the issue's branch, opened at once, or a
 *  task queued for that branch. What the core refuses is shown beside the buttons, word for word. */
export function StartWork({ workspaceId, owner, name, number, title }: { workspaceId: string; owner: string; name: string; number: number; title: string }) {
  const [providerId, setProviderId] = useState<string | null>(null);
  const [modelId, setModelId] = useState("");
  const [access, setAccess] = useState<AccessMode>("edit");
  const [busy, setBusy] = useState<"chat" | "task" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [queued, setQueued] = useState<StartedWork | null>(null);

  const start = async (queue: boolean) => {
    if (!providerId) return;
    setBusy(queue ? "task" : "chat");
    setError(null);
    try {
      const done = await bridge.invoke<StartedWork>("github_start_issue", { workspaceId, owner, name, number, providerId, modelId, access, queue });
      if (done.session_id) {
        location.hash = href({ page: "chats", id: workspaceId, chat: done.session_id });
        return;
      }
      setQueued(done);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="github-start" aria-label="Start work">
      <h3 class="section-title">Start work</h3>
      <p class="muted github-start-note">
        Puts this workspace on a branch for the issue and hands the issue to the model as a description of the problem.
      </p>
      <div class="github-start-fields">
        <ModelPicker
          providerId={providerId}
          modelId={modelId}
          disabled={busy !== null}
          onPick={(p, m) => {
            setProviderId(p);
            setModelId(m);
          }}
        />
        <Choice label="Access" value={access} options={WORK_ACCESS} onChange={setAccess} disabled={busy !== null} />
      </div>
      <div class="github-start-actions">
        <button class="button primary" disabled={busy !== null || !providerId || modelId === ""} onClick={() => start(false)}>
          {busy === "chat" ? "Starting…" : "Start a chat now"}
        </button>
        <button class="button" disabled={busy !== null || !providerId || modelId === ""} onClick={() => start(true)}>
          {busy === "task" ? "Queueing…" : "Queue a task"}
        </button>
        {error && (
          <span class="field-error github-start-error" role="alert">
            {error}
          </span>
        )}
      </div>
      {queued && (
        <div class="git-notice github-start-queued" role="status">
          <p>
            Queued the task “#{number} {title}” on the branch <code>{queued.branch}</code>. The workspace stays on its current branch until the task starts.
          </p>
          <a href={href({ page: "tasks", id: workspaceId })}>Open the Tasks page</a>
        </div>
      )}
    </section>
  );
}
