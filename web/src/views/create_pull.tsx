// Opening a pull request from the workspace's branch. The dialog shows the branch and the
// origin the core reported, and sends exactly those as what the user confirmed: the core checks
// them again before it pushes anything, so a branch switched meanwhile is refused, not pushed.
import { useRef, useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents } from "../core";
import type { PullSummary, WorkspaceRepo } from "../types";
import { Dialog } from "./dialog";
import "./create_pull.css";

/** Why a pull request can't be opened from what the core reported, or null when it can. */
export function pullBlocker(info: WorkspaceRepo): string | null {
  if (!info.repo) return "This workspace isn't linked to a GitHub repository.";
  if (!info.current_branch) return "Check out a branch first (HEAD is detached).";
  if (!info.origin) return "This repository has no origin to push to.";
  return null;
}

/** GitHub's own failures, as opposed to a refusal of the checks before the push. */
const fromGitHub = (code: string | null) => code === "git_hub" || code === "credentials" || code === "not_found";

export function CreatePullDialog({ workspaceId, info, onClose }: { workspaceId: string; info: WorkspaceRepo; onClose: () => void }) {
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [base, setBase] = useState(info.repo?.default_branch ?? "main");
  const [draft, setDraft] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [created, setCreated] = useState<PullSummary | null>(null);
  // The core announces the changed git state once the branch is on origin, before it asks GitHub.
  const pushed = useRef(false);
  const sending = useRef(false);
  useEvents(["git_changed"], (e) => {
    if (sending.current && e.workspace_id === workspaceId) pushed.current = true;
  });

  const blocker = pullBlocker(info);
  const branch = info.current_branch ?? "";
  const origin = info.origin ?? "";
  const target = info.repo ? `${info.repo.owner}/${info.repo.name}` : "";

  const submit = async () => {
    setBusy(true);
    setError(null);
    pushed.current = false;
    sending.current = true;
    try {
      const input = { title, body, base, draft, origin, branch };
      setCreated(await bridge.invoke<PullSummary>("github_create_pull", { workspaceId, input }));
    } catch (e) {
      // The event may come on its own channel a moment after the reply.
      if (!pushed.current && fromGitHub(errorCode(e))) await new Promise((done) => setTimeout(done, 400));
      const text = errorText(e);
      setError(pushed.current ? `${text}\nThe branch ${branch} is already on origin (${origin}).` : text);
    } finally {
      sending.current = false;
      setBusy(false);
    }
  };

  if (created)
    return (
      <Dialog
        title="Pull request created"
        onClose={onClose}
        actions={
          <button type="button" class="button primary" onClick={onClose} data-autofocus>
            Close
          </button>
        }
      >
        <p class="pull-created" role="status">
          <a href={created.html_url}>
            #{created.number} {created.title}
          </a>
          {created.draft && <span class="tag">draft</span>}
        </p>
        <p class="muted">
          {created.head} into {created.base} on {target}
        </p>
      </Dialog>
    );

  return (
    <Dialog
      title="Create pull request"
      onClose={onClose}
      actions={
        <>
          <button type="button" class="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form="create-pull-form" class="button primary" disabled={busy || blocker !== null || title.trim() === ""}>
            {busy ? "Pushing…" : "Push and create"}
          </button>
        </>
      }
    >
      {blocker ? (
        <p class="field-error" role="alert">
          {blocker}
        </p>
      ) : (
        <dl class="pull-confirm" aria-label="What will be pushed">
          <dt>Branch</dt>
          <dd data-field="pull-branch">{branch}</dd>
          <dt>Pushed to</dt>
          <dd data-field="pull-origin">{origin}</dd>
          <dt>Into</dt>
          <dd>{target}</dd>
        </dl>
      )}
      <form
        id="create-pull-form"
        class="pull-form"
        onSubmit={(ev) => {
          ev.preventDefault();
          if (!busy && blocker === null && title.trim() !== "") submit();
        }}
      >
        <label class="chat-field">
          <span>Title</span>
          <input class="input" aria-label="Title" data-autofocus value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </label>
        <label class="chat-field">
          <span>Description</span>
          <textarea class="input pull-body" aria-label="Description" rows={6} value={body} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
        </label>
        <div class="pull-form-row">
          <label class="chat-field">
            <span>Base branch</span>
            <input class="input" aria-label="Base branch" spellcheck={false} value={base} onInput={(e) => setBase((e.target as HTMLInputElement).value)} />
          </label>
          <label class="check">
            <input type="checkbox" checked={draft} onChange={(e) => setDraft((e.target as HTMLInputElement).checked)} />
            <span>Draft</span>
          </label>
        </div>
      </form>
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
      <p class="muted pull-note">The branch is checked again before anything is pushed.</p>
    </Dialog>
  );
}
