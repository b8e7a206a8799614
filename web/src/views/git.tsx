// The git view of one workspace: the branch and its upstream, the changed files with their
// protection marks, the diff of one file, staging, unstaging and committing, the log, and
// moving between branches. Files that may hold secrets are staged and committed only after
// the user confirms them here; the core refuses every call that did not ask. A command's
// failure shows beside the control that made it, and the view is read again after every
// command, failed ones too, and whenever the window comes back into focus.
import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useRefresh, useResync } from "../core";
import type { Workspace } from "../types";
import { Dialog } from "./dialog";
import {
  DiffView,
  FileList,
  exactDate,
  protectedFiles,
  shortDate,
  splitChanges,
  type BranchInfo,
  type CommitInfo,
  type DiffSide,
  type RepoStatus,
  type StatusEntry,
} from "./git_lists";
import "./git.css";
import { WorkspaceNav } from "./workspace_nav";

export { protectedFiles, splitChanges, type StatusEntry } from "./git_lists";

const LOG_LIMIT = 50;

type Selected = { path: string; side: DiffSide } | null;

/** Where a command's outcome is shown: beside the lists, the commit box or the branches. */
type Place = "files" | "commit" | "branches";

/** A confirmation for files that may hold secrets: what to do with all of them once given,
 *  and, when some of the files are not secret, what to do with those alone. */
type Confirm = { action: string; files: { path: string; reason: string }[]; run: () => void; others: (() => void) | null } | null;

/** A file's reason names secrets (not, say, a filter the repository sets up). */
const withheld = (f: StatusEntry | undefined) => (f?.protection?.startsWith("may ") ? f.protection : null);

export function GitView({ workspace }: { workspace: Workspace }) {
  const id = workspace.id;
  const [status, setStatus] = useState<RepoStatus | null>(null);
  const [log, setLog] = useState<CommitInfo[]>([]);
  const [branches, setBranches] = useState<BranchInfo[]>([]);
  const [selected, setSelected] = useState<Selected>(null);
  const [diff, setDiff] = useState<{ key: string; text: string } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [errors, setErrors] = useState<Partial<Record<Place, string>>>({});
  const [notices, setNotices] = useState<Partial<Record<Place, string>>>({});
  const [message, setMessage] = useState("");
  const [newBranch, setNewBranch] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);

  // Reads overlap (a command's own, its git_changed, the window's focus) and their answers may come
  // back in any order: only the newest read is shown, so an older answer never undoes a newer one.
  const reads = useRef(0);
  const reload = async () => {
    const round = ++reads.current;
    try {
      const next = await bridge.invoke<RepoStatus>("git_status", { workspaceId: id });
      const [commits, list] = next.is_repo
        ? await Promise.all([
            bridge.invoke<CommitInfo[]>("git_log", { workspaceId: id, limit: LOG_LIMIT }),
            bridge.invoke<BranchInfo[]>("git_branches", { workspaceId: id }),
          ])
        : [null, null];
      if (round !== reads.current) return;
      setStatus(next);
      // A file that left the lists (committed, reverted) takes its diff with it.
      setSelected((sel) => (sel && next.files.some((f) => f.path === sel.path) ? sel : null));
      if (commits && list) {
        setLog(commits);
        setBranches(list);
      }
      setLoadError(null);
    } catch (e) {
      if (round === reads.current) setLoadError(errorText(e));
    }
  };
  useResync(reload);
  useRefresh(reload);
  useEvents(["git_changed", "files_changed"], (e) => {
    if (e.workspace_id === id) reload();
  });

  const showDiff = async (sel: NonNullable<Selected>) => {
    setSelected(sel);
    const key = `${sel.side}:${sel.path}`;
    if (withheld(status?.files.find((f) => f.path === sel.path))) {
      setDiff({ key, text: "" });
      return;
    }
    try {
      const text = await bridge.invoke<string>("git_diff", {
        workspaceId: id,
        path: sel.path,
        staged: sel.side === "staged",
        untracked: sel.side === "untracked",
      });
      setDiff({ key, text });
    } catch (e) {
      setDiff({ key, text: "" });
      setErrors({ files: errorText(e) });
    }
  };

  /** Runs one changing command; its failure is shown at `place`, and the view is read again
   *  either way (success also brings a git_changed event). */
  const act = async (place: Place, work: () => Promise<unknown>) => {
    setBusy(true);
    setErrors({});
    setNotices({});
    try {
      await work();
      return true;
    } catch (e) {
      setErrors({ [place]: errorText(e) });
      return false;
    } finally {
      setBusy(false);
      reload();
    }
  };

  const withConfirmation = (action: string, entries: StatusEntry[], run: (chosen: StatusEntry[], allowProtected: boolean) => void) => {
    const files = protectedFiles(entries);
    const rest = entries.filter((f) => f.protection === null);
    if (files.length === 0) run(entries, false);
    else setConfirm({ action, files, run: () => run(entries, true), others: rest.length > 0 ? () => run(rest, false) : null });
  };

  const stage = (entries: StatusEntry[]) =>
    withConfirmation("Stage", entries, (chosen, allowProtected) =>
      act("files", () => bridge.invoke("git_stage", { workspaceId: id, paths: chosen.map((f) => f.path), allowProtected })),
    );
  const unstage = (entries: StatusEntry[]) =>
    act("files", () => bridge.invoke("git_unstage", { workspaceId: id, paths: entries.map((f) => f.path) }));
  const commit = (staged: StatusEntry[]) => {
    const files = protectedFiles(staged);
    const run = (allowProtected: boolean) =>
      act("commit", async () => {
        const made = await bridge.invoke<CommitInfo>("git_commit", { workspaceId: id, message, allowProtected });
        setMessage("");
        setNotices({ commit: `Committed ${made.short_hash} ${made.subject}` });
      });
    if (files.length === 0) run(false);
    else setConfirm({ action: "Commit", files, run: () => run(true), others: null });
  };
  const switchTo = (name: string, create: boolean) =>
    act("branches", async () => {
      const lfs = await bridge.invoke<string | null>("git_switch_branch", { workspaceId: id, name, create });
      if (create) setNewBranch("");
      setSelected(null);
      setDiff(null);
      if (lfs) setNotices({ branches: `Switched to ${name}. Its Git LFS files were left as pointers: they would come from ${lfs}.` });
    });

  const back = <WorkspaceNav workspace={workspace} current="git" />;

  if (status === null || !status.is_repo)
    return (
      <div class="page git-page">
        <GitHead name={workspace.name} back={back} />
        {loadError ? (
          <Outcome error={loadError} />
        ) : (
          <p class="muted">{status === null ? "Reading the repository…" : "This folder is not inside a Git repository."}</p>
        )}
      </div>
    );

  const { staged, changes } = splitChanges(status.files);
  const selectedKey = selected ? `${selected.side}:${selected.path}` : null;
  const sideOf = (f: StatusEntry): DiffSide => (f.untracked ? "untracked" : "worktree");
  const canCommit = !busy && staged.length > 0 && message.trim() !== "";

  return (
    <div
      class="page git-page"
      onKeyDown={(ev) => {
        if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !confirm) {
          ev.preventDefault();
          if (canCommit) commit(staged);
        }
      }}
    >
      <GitHead name={workspace.name} back={back} />
      <div class="git-branch-line" data-testid="git-branch">
        <span class="git-branch">{status.branch ?? "(no branch)"}</span>
        {status.upstream ? (
          <span class="muted">
            {" "}
            tracking {status.upstream} · {status.ahead} ahead · {status.behind} behind
          </span>
        ) : (
          <span class="muted"> no upstream</span>
        )}
        {status.prefix && <span class="muted"> · workspace at {status.prefix}</span>}
        {loadError && (
          <span class="field-error git-load-error" role="alert">
            {" "}
            · {loadError}
          </span>
        )}
      </div>

      <div class="git-grid">
        <div class="git-lists">
          <FileList
            title="Staged"
            entries={staged}
            side={() => "staged"}
            kind={(f) => f.staged}
            selectedKey={selectedKey}
            onSelect={showDiff}
            actionLabel="Unstage"
            onAction={(f) => unstage([f])}
            allLabel="Unstage all"
            onAll={() => unstage(staged)}
            busy={busy}
          />
          <FileList
            title="Changes"
            entries={changes}
            side={sideOf}
            kind={(f) => f.unstaged}
            selectedKey={selectedKey}
            onSelect={showDiff}
            actionLabel="Stage"
            onAction={(f) => stage([f])}
            allLabel="Stage all"
            onAll={() => stage(changes)}
            busy={busy}
          />
          <Outcome error={errors.files} />
          <form
            class="git-commit"
            onSubmit={(ev) => {
              ev.preventDefault();
              commit(staged);
            }}
          >
            <textarea
              class="input git-message"
              rows={3}
              placeholder="Commit message (Ctrl+Enter commits)"
              aria-label="Commit message"
              value={message}
              onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
            />
            <button class="button primary" type="submit" disabled={!canCommit}>
              Commit
            </button>
          </form>
          <Outcome error={errors.commit} notice={notices.commit} />
        </div>
        <div class="git-diff-pane">
          {selected && diff && diff.key === selectedKey ? (
            <DiffView path={selected.path} text={diff.text} protection={withheld(status.files.find((f) => f.path === selected.path))} />
          ) : (
            <p class="muted">Choose a file to see its changes.</p>
          )}
        </div>
      </div>

      <div class="git-grid lower">
        <section class="section" aria-label="Branches">
          <h2 class="section-title">Branches</h2>
          <ul class="git-branches">
            {branches.map((b) => (
              <li key={b.name} class={b.current ? "git-row current" : "git-row"}>
                <span class="git-path">{b.name}</span>
                {b.upstream && <span class="muted git-small">{b.upstream}</span>}
                {b.current ? (
                  <span class="tag">current</span>
                ) : (
                  <button class="button small" disabled={busy} onClick={() => switchTo(b.name, false)}>
                    Switch
                  </button>
                )}
              </li>
            ))}
          </ul>
          <Outcome error={errors.branches} notice={notices.branches} />
          <form
            class="git-new-branch"
            onSubmit={(ev) => {
              ev.preventDefault();
              switchTo(newBranch, true);
            }}
          >
            <input
              class="input"
              type="text"
              placeholder="new-branch"
              aria-label="New branch name"
              value={newBranch}
              onInput={(e) => setNewBranch((e.target as HTMLInputElement).value)}
            />
            <button class="button" type="submit" disabled={busy || newBranch.trim() === ""}>
              Create and switch
            </button>
          </form>
        </section>
        <section class="section" aria-label="History">
          <h2 class="section-title">History</h2>
          {log.length === 0 ? (
            <p class="muted">No commits yet.</p>
          ) : (
            <ol class="git-log">
              {log.map((c) => (
                <li key={c.hash} class="git-row">
                  <code class="git-hash" title={c.hash}>
                    {c.short_hash}
                  </code>
                  <span class="git-subject">{c.subject}</span>
                  <span class="muted git-small git-author">{c.author}</span>
                  <time class="muted git-small git-date" dateTime={c.date} title={exactDate(c.date)}>
                    {shortDate(c.date)}
                  </time>
                </li>
              ))}
            </ol>
          )}
        </section>
      </div>

      {confirm && (
        <Dialog
          title={`${confirm.action} files that may hold secrets?`}
          onClose={() => setConfirm(null)}
          actions={
            <>
              <button class="button" onClick={() => setConfirm(null)} data-autofocus>
                Cancel
              </button>
              {confirm.others && (
                <button
                  class="button"
                  onClick={() => {
                    const others = confirm.others!;
                    setConfirm(null);
                    others();
                  }}
                >
                  {confirm.action} the others
                </button>
              )}
              <button
                class="button danger"
                onClick={() => {
                  const run = confirm.run;
                  setConfirm(null);
                  run();
                }}
              >
                {confirm.action} anyway
              </button>
            </>
          }
        >
          <ul class="git-confirm-list">
            {confirm.files.map((f) => (
              <li key={f.path}>
                <code>{f.path}</code> <span class="muted">{f.reason}</span>
              </li>
            ))}
          </ul>
          <p class="muted">Once committed, their content stays in the repository's history.</p>
        </Dialog>
      )}
    </div>
  );
}

/** A command's failure, with its line breaks, or its confirmation, beside its control. */
function Outcome({ error, notice }: { error?: string | null; notice?: string | null }) {
  if (error) return <div class="field-error git-outcome" role="alert">{error}</div>;
  if (notice) return <div class="git-notice git-outcome" role="status">{notice}</div>;
  return null;
}

function GitHead({ name, back }: { name: string; back: ComponentChildren }) {
  return (
    <div class="page-head">
      <h1 class="page-title">{name} · Git</h1>
      {back}
    </div>
  );
}
