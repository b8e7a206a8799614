// The records of the git view and its lists: the changed files with their marks, one file's
// diff, and the short dates of the history.
import { LockIcon } from "../icons";
import { DiffText } from "./diff_text";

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

/** Which side of a file the diff shows. */
export type DiffSide = "staged" | "worktree" | "untracked";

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

/** A commit's date as a short local text: the time today, the day this year, else the day and year. */
export function shortDate(iso: string, now: Date = new Date()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString(undefined, { day: "numeric", month: "short" });
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

/** The exact local time, for the tooltip. */
export function exactDate(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(undefined, { dateStyle: "full", timeStyle: "long" });
}

export function FileList(props: {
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
                  <span class="git-protected" title={f.protection}>
                    <LockIcon /> {f.protection}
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

/** One file's diff; a file that may hold secrets shows why its changes are not shown instead. */
export function DiffView({ path, text, protection }: { path: string; text: string; protection: string | null }) {
  return (
    <div class="git-diff">
      <div class="git-diff-head">
        <code>{path}</code>
      </div>
      {protection ? (
        <p class="muted diff-empty withheld-diff">
          <LockIcon /> This file {protection}, so its changes are not shown.
        </p>
      ) : (
        <DiffText path={path} text={text} />
      )}
    </div>
  );
}
