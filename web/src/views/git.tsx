// The git view of one workspace: the branch and its upstream, the changed files with
// their protection marks, the diff of one file, staging, unstaging and committing, the
// log, and moving between branches. Files that may hold secrets are staged and committed
// only after the user confirms them here; the core refuses every call that did not ask.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type { Workspace } from "../types";
import { DiffText } from "./diff_text";
import "./git.css";

export type ChangeKind = "added" | "modified" | "deleted" | "renamed" | "copied" | "type_changed";

export interface StatusEntry {
  path: string;
  orig_path: string | null;
  staged: ChangeKind | null;
  unstaged: ChangeKind | null;
  untracked: boolean;
  conflicted: boolean;
  protection: string | null;
}

export interface RepoStatus {
  is_repo: boolean;
  prefix: string;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  files: StatusEntry[];
}

export interface CommitInfo {
  hash: string;
  short_hash: string;
  subject: string;
  author: string;
  date: string;
}

export interface BranchInfo {
  name: string;
  current: boolean;
  upstream: string | null;
}

const LOG_LIMIT = 50;

/** Which side of a file the diff shows. */
type DiffSide = "staged" | "worktree" | "untracked";
type Selected = { path: string; side: DiffSide } | null;

/** A confirmation for files that may hold secrets, and what to do once given. */
type Confirm = { action: string; files: { path: string; reason: string }[]; run: () => void } | null;

const KIND_LETTER: Record<ChangeKind, string> = {
  added: "A",
  modified: "M",
  deleted: "D",
  renamed: "R",
  copied: "C",
  type_changed: "T",
};

/** The files with a staged change, and those with a change in the work tree (untracked and conflicted included). */
export function splitChanges(files: StatusEntry[]): { staged: StatusEntry[]; changes: StatusEntry[] } {
  return {
    staged: files.filter((f) => f.staged !== null),
    changes: files.filter((f) => f.unstaged !== null || f.untracked || f.conflicted),
  };
}

/** The files among `entries` that need the user's confirmation, with their reasons. */
export function protectedFiles(entries: StatusEntry[]): { path: string; reason: string }[] {
  return entries.filter((f) => f.protection !== null).map((f) => ({ path: f.path, reason: f.protection! }));
}

export function GitView({ workspace }: { workspace: Workspace }) {
  const id = workspace.id;
  const [status, setStatus] = useState<RepoStatus | null>(null);
  const [log, setLog] = useState<CommitInfo[]>([]);
  const [branches, setBranches] = useState<BranchInfo[]>([]);
  const [selected, setSelected] = useState<Selected>(null);
  const [diff, setDiff] = useState<{ key: string; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [message, setMessage] = useState("");
  const [newBranch, setNewBranch] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);

  const reload = async () => {
    try {
      const next = await bridge.invoke<RepoStatus>("git_status", { workspaceId: id });
      setStatus(next);
      // A file that left the lists (committed, reverted) takes its diff with it.
      setSelected((sel) => (sel && next.files.some((f) => f.path === sel.path) ? sel : null));
      if (next.is_repo) {
        const [commits, list] = await Promise.all([
          bridge.invoke<CommitInfo[]>("git_log", { workspaceId: id, limit: LOG_LIMIT }),
          bridge.invoke<BranchInfo[]>("git_branches", { workspaceId: id }),
        ]);
        setLog(commits);
        setBranches(list);
      }
    } catch (e) {
      setError(errorText(e));
    }
  };
  useResync(reload);
  useEvents(["git_changed", "files_changed"], (e) => {
    if (e.workspace_id === id) reload();
  });

  const showDiff = async (sel: NonNullable<Selected>) => {
    setSelected(sel);
    const key = `${sel.side}:${sel.path}`;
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
      setError(errorText(e));
    }
  };

  /** Runs one changing command; the git_changed event that follows success reloads the view. */
  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await work();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const withConfirmation = (action: string, entries: StatusEntry[], run: (allowProtected: boolean) => void) => {
    const files = protectedFiles(entries);
    if (files.length === 0) run(false);
    else setConfirm({ action, files, run: () => run(true) });
  };

  const stage = (entries: StatusEntry[]) =>
    withConfirmation("Stage", entries, (allowProtected) =>
      act(() => bridge.invoke("git_stage", { workspaceId: id, paths: entries.map((f) => f.path), allowProtected })),
    );
  const unstage = (entries: StatusEntry[]) =>
    act(() => bridge.invoke("git_unstage", { workspaceId: id, paths: entries.map((f) => f.path) }));
  const commit = (staged: StatusEntry[]) =>
    withConfirmation("Commit", staged, (allowProtected) =>
      act(async () => {
        const made = await bridge.invoke<CommitInfo>("git_commit", { workspaceId: id, message, allowProtected });
        setMessage("");
        setNotice(`Committed ${made.short_hash} ${made.subject}`);
      }),
    );
  const switchTo = (name: string, create: boolean) =>
    act(async () => {
      const lfs = await bridge.invoke<string | null>("git_switch_branch", { workspaceId: id, name, create });
      if (create) setNewBranch("");
      setSelected(null);
      setDiff(null);
      if (lfs) setNotice(`Switched to ${name}. Its Git LFS files were left as pointers: they would come from ${lfs}.`);
    });

  const back = (
    <a class="button" href={href({ page: "workspace", id })}>
      Files
    </a>
  );

  if (status === null)
    return (
      <div class="page git-page">
        <GitHead name={workspace.name} back={back} />
        {error ? <div class="field-error" role="alert">{error}</div> : <p class="muted">Reading the repository…</p>}
      </div>
    );
  if (!status.is_repo)
    return (
      <div class="page git-page">
        <GitHead name={workspace.name} back={back} />
        {error && <div class="field-error" role="alert">{error}</div>}
        <p class="muted">This folder is not inside a Git repository.</p>
      </div>
    );

  const { staged, changes } = splitChanges(status.files);
  const selectedKey = selected ? `${selected.side}:${selected.path}` : null;
  const sideOf = (f: StatusEntry): DiffSide => (f.untracked ? "untracked" : "worktree");

  return (
    <div class="page git-page">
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
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      {notice && <div class="git-notice" role="status">{notice}</div>}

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
              placeholder="Commit message"
              aria-label="Commit message"
              value={message}
              onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
            />
            <button class="button primary" type="submit" disabled={busy || staged.length === 0 || message.trim() === ""}>
              Commit
            </button>
          </form>
        </div>
        <div class="git-diff-pane">
          {selected && diff && diff.key === selectedKey ? (
            <DiffView path={selected.path} text={diff.text} />
          ) : (
            <p class="muted">Choose a file to see its changes.</p>
          )}
        </div>
      </div>

      <div class="git-grid lower">
        <section class="section">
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
        <section class="section">
          <h2 class="section-title">History</h2>
          {log.length === 0 ? (
            <p class="muted">No commits yet.</p>
          ) : (
            <ol class="git-log">
              {log.map((c) => (
                <li key={c.hash} class="git-row" title={c.hash}>
                  <code class="git-hash">{c.short_hash}</code>
                  <span class="git-subject">{c.subject}</span>
                  <span class="muted git-small">
                    {c.author} · {c.date}
                  </span>
                </li>
              ))}
            </ol>
          )}
        </section>
      </div>

      {confirm && (
        <div class="overlay" role="dialog" aria-modal="true" aria-labelledby="git-confirm-title">
          <div class="dialog">
            <h2 id="git-confirm-title" class="dialog-title">
              {confirm.action} files that may hold secrets?
            </h2>
            <ul class="git-confirm-list">
              {confirm.files.map((f) => (
                <li key={f.path}>
                  <code>{f.path}</code> <span class="muted">{f.reason}</span>
                </li>
              ))}
            </ul>
            <p class="muted">Once committed, their content stays in the repository's history.</p>
            <div class="dialog-actions">
              <button class="button" onClick={() => setConfirm(null)} autoFocus>
                Cancel
              </button>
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
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function GitHead({ name, back }: { name: string; back: ComponentChildren }) {
  return (
    <div class="page-head">
      <h1 class="page-title">{name} · Git</h1>
      <div class="actions">{back}</div>
    </div>
  );
}

function FileList(props: {
  title: string;
  entries: StatusEntry[];
  side: (f: StatusEntry) => DiffSide;
  kind: (f: StatusEntry) => ChangeKind | null;
  selectedKey: string | null;
  onSelect: (sel: { path: string; side: DiffSide }) => void;
  actionLabel: string;
  onAction: (f: StatusEntry) => void;
  allLabel: string;
  onAll: () => void;
  busy: boolean;
}) {
  const { entries } = props;
  return (
    <section class="section" aria-label={props.title}>
      <div class="git-list-head">
        <h2 class="section-title">
          {props.title} <span class="muted">{entries.length}</span>
        </h2>
        {entries.length > 0 && (
          <button class="button small" disabled={props.busy} onClick={props.onAll}>
            {props.allLabel}
          </button>
        )}
      </div>
      {entries.length === 0 ? (
        <p class="muted git-small">Nothing here.</p>
      ) : (
        <ul class="git-files">
          {entries.map((f) => {
            const side = props.side(f);
            const kind = props.kind(f);
            const key = `${side}:${f.path}`;
            const mark = f.conflicted ? "U" : f.untracked ? "?" : kind ? KIND_LETTER[kind] : "";
            return (
              <li key={key} class={key === props.selectedKey ? "git-row active" : "git-row"} data-path={f.path}>
                <button class="git-file" onClick={() => props.onSelect({ path: f.path, side })} title={f.orig_path ? `${f.orig_path} → ${f.path}` : f.path}>
                  <span class={`git-mark ${f.conflicted ? "conflicted" : f.untracked ? "untracked" : kind ?? ""}`}>{mark}</span>
                  <span class="git-path">
                    {f.orig_path && <span class="muted">{f.orig_path} → </span>}
                    {f.path}
                  </span>
                </button>
                {f.protection && (
                  <span class="git-protected" title={f.protection} aria-label={`protected: ${f.protection}`}>
                    🔒 {f.protection}
                  </span>
                )}
                <button class="button small" disabled={props.busy} onClick={() => props.onAction(f)}>
                  {props.actionLabel}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function DiffView({ path, text }: { path: string; text: string }) {
  return (
    <div class="git-diff">
      <div class="git-diff-head">
        <code>{path}</code>
      </div>
      <DiffText path={path} text={text} />
    </div>
  );
}
