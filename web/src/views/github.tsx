import { useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href, type RepoView } from "../route";
import type { ChecksState, IssueDetail, IssueSummary, PullSummary, RepoInfo } from "../types";
import { Text } from "./chat_text";
import { StartWork } from "./issue_start";
import "./github.css";

type Failure = { code: string | null; message: string };
const failure = (e: unknown): Failure => ({ code: errorCode(e), message: errorText(e) });

/** Reads `command` when the view opens and on every resync. Texts that come from GitHub are
 *  shown through the chat's text renderer only, never as HTML. */
function useGitHub<T>(command: string, args: Record<string, unknown>) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<Failure | null>(null);
  const load = () =>
    bridge.invoke<T>(command, args).then(
      (d) => {
        setData(d);
        setError(null);
      },
      (e) => setError(failure(e)),
    );
  useResync(load);
  return { data, error, load };
}

/** The GitHub page: the signed-in user's repositories, most recently updated first, and the
 *  chosen one's issues and pull requests. */
export function GitHubView({ repo, view }: { repo: string | null; view: RepoView }) {
  const repos = useGitHub<RepoInfo[]>("github_repos", {});
  // Signing in or out in Settings (or elsewhere) changes what this page can read.
  useEvents(["settings_changed"], () => void repos.load());
  const list = repos.data;
  return (
    <div class="page github-page">
      <h1 class="page-title">GitHub</h1>
      {repos.error && <GitHubFailure error={repos.error} />}
      {list && !repos.error && (
        <div class="github-grid">
          <nav aria-label="Repositories">
            {list.length === 0 ? (
              <p class="muted">This account has no repositories.</p>
            ) : (
              <ul class="github-list github-repos">
                {list.map((r) => {
                  const full = `${r.owner}/${r.name}`;
                  return (
                    <li key={full}>
                      <a
                        class={full === repo ? "github-repo active" : "github-repo"}
                        href={href({ page: "github", repo: full, view: { tab: "issues", issue: null } })}
                        aria-current={full === repo ? "page" : undefined}
                      >
                        <span class="github-repo-name">
                          <span class="muted">{r.owner}/</span>
                          {r.name}
                        </span>
                        <span class="github-repo-marks">
                          {r.private && <span class="tag">Private</span>}
                          <span class="github-branch" title="Default branch">
                            {r.default_branch}
                          </span>
                        </span>
                      </a>
                    </li>
                  );
                })}
              </ul>
            )}
          </nav>
          <div class="github-main">
            {repo ? (
              <RepoBrowser key={repo} repo={repo} view={view} onView={(v) => (location.hash = href({ page: "github", repo, view: v }))} />
            ) : (
              list.length > 0 && <p class="muted">Choose a repository to see its open issues and pull requests.</p>
            )}
          </div>
        </div>
      )}
      {!list && !repos.error && <p class="muted">Asking GitHub…</p>}
    </div>
  );
}

// The core's refusal while no GitHub account is connected at all.
const NOT_CONNECTED = /^connect GitHub first\b/;

/** A failure of a GitHub command; without a usable sign-in it points to where to sign in. */
export function GitHubFailure({ error }: { error: Failure }) {
  if (error.code === "credentials") {
    return (
      <div class="github-connect" role="alert">
        <p>Connect GitHub to see repositories, issues and pull requests.</p>
        {/* "connect GitHub first" says again what the card and its button say; any other reason is news. */}
        {!NOT_CONNECTED.test(error.message) && <p class="muted">{error.message}</p>}
        <a class="button primary" href={href({ page: "settings", field: "github_token" })}>
          Open Settings → GitHub
        </a>
      </div>
    );
  }
  return (
    <div class="field-error" role="alert">
      {error.message}
    </div>
  );
}

/** One repository's open issues (and one issue opened) or its pull requests. Inside a workspace
 *  (`workspaceId`, the workspace linked to `repo`) an opened issue offers to start work on it. */
export function RepoBrowser({ repo, view, onView, workspaceId }: { repo: string; view: RepoView; onView: (view: RepoView) => void; workspaceId?: string }) {
  const [owner, name] = repo.split("/");
  return (
    <section class="github-browser" aria-label={repo}>
      <div class="tabs github-tabs" role="tablist">
        <button role="tab" aria-selected={view.tab === "issues"} class={view.tab === "issues" ? "tab active" : "tab"} onClick={() => onView({ tab: "issues", issue: null })}>
          Issues
        </button>
        <button role="tab" aria-selected={view.tab === "pulls"} class={view.tab === "pulls" ? "tab active" : "tab"} onClick={() => onView({ tab: "pulls" })}>
          Pull requests
        </button>
      </div>
      {view.tab === "pulls" ? (
        <PullList owner={owner} name={name} />
      ) : view.issue === null ? (
        <IssueList owner={owner} name={name} onOpen={(issue) => onView({ tab: "issues", issue })} />
      ) : (
        <IssuePage key={view.issue} owner={owner} name={name} number={view.issue} workspaceId={workspaceId} onBack={() => onView({ tab: "issues", issue: null })} />
      )}
    </section>
  );
}

function IssueList({ owner, name, onOpen }: { owner: string; name: string; onOpen: (n: number) => void }) {
  const { data, error } = useGitHub<IssueSummary[]>("github_issues", { owner, name });
  if (error) return <GitHubFailure error={error} />;
  if (!data) return <p class="muted github-note">Loading issues…</p>;
  if (data.length === 0) return <p class="muted github-note">No open issues.</p>;
  return (
    <ul class="github-list" aria-label="Open issues">
      {data.map((i) => (
        <li key={i.number}>
          <button class="github-item" onClick={() => onOpen(i.number)}>
            <span class="github-title">
              <span class="github-number">#{i.number}</span> {i.title}
            </span>
            {i.labels.length > 0 && (
              <span class="github-labels">
                {i.labels.map((l) => (
                  <span key={l} class="github-label">
                    {l}
                  </span>
                ))}
              </span>
            )}
            <span class="github-meta">
              {i.author} · {countText(i.comments, "comment")} · updated {shortDate(i.updated_at)}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function IssuePage({ owner, name, number, workspaceId, onBack }: { owner: string; name: string; number: number; workspaceId?: string; onBack: () => void }) {
  const { data, error } = useGitHub<IssueDetail>("github_issue", { owner, name, number });
  return (
    <article class="github-issue">
      <button class="button small" onClick={onBack}>
        ← Open issues
      </button>
      {error && <GitHubFailure error={error} />}
      {!data && !error && <p class="muted github-note">Loading issue #{number}…</p>}
      {data && (
        <>
          <h2 class="github-issue-title">
            <span class="github-number">#{data.summary.number}</span> {data.summary.title}
          </h2>
          <div class="github-meta">
            {data.summary.author} opened it · {data.summary.state} · updated {shortDate(data.summary.updated_at)}
            {data.summary.html_url && (
              <>
                {" · "}
                <a href={data.summary.html_url} rel="noreferrer">
                  Open on GitHub
                </a>
              </>
            )}
          </div>
          {workspaceId && <StartWork workspaceId={workspaceId} owner={owner} name={name} number={number} title={data.summary.title} />}
          <div class="github-post">{data.body.trim() ? <Text text={data.body} /> : <p class="muted">No description.</p>}</div>
          <h3 class="section-title github-comments-title">
            {data.comments.length < data.summary.comments
              ? `The latest ${data.comments.length} of ${data.summary.comments} comments`
              : countText(data.comments.length, "comment")}
          </h3>
          <ol class="github-comments">
            {data.comments.map((c, at) => (
              <li key={at} class="github-comment">
                <div class="github-meta">
                  <strong>{c.author || "someone"}</strong> · {shortDate(c.created_at)}
                </div>
                <Text text={c.body} />
              </li>
            ))}
          </ol>
        </>
      )}
    </article>
  );
}

function PullList({ owner, name }: { owner: string; name: string }) {
  const { data, error } = useGitHub<PullSummary[]>("github_pulls", { owner, name });
  if (error) return <GitHubFailure error={error} />;
  if (!data) return <p class="muted github-note">Loading pull requests…</p>;
  if (data.length === 0) return <p class="muted github-note">No pull requests.</p>;
  return (
    <ul class="github-list" aria-label="Pull requests">
      {data.map((p) => (
        <li key={p.number} class="github-item github-pull">
          <span class="github-title">
            <span class="github-number">#{p.number}</span>{" "}
            {p.html_url ? (
              <a href={p.html_url} rel="noreferrer">
                {p.title}
              </a>
            ) : (
              p.title
            )}
          </span>
          <span class="github-pull-line">
            <span class={`github-pr-state ${p.state}`}>{p.state}</span>
            {p.draft && <span class="tag">Draft</span>}
            <code class="github-refs" title="head → base">
              {p.head} → {p.base}
            </code>
            <ChecksBadge checks={p.checks} />
          </span>
          <span class="github-meta">
            {p.author} · updated {shortDate(p.updated_at)}
          </span>
        </li>
      ))}
    </ul>
  );
}

const CHECK_STATE_TEXT: Record<ChecksState["state"], string> = {
  none: "no checks",
  pending: "checks running",
  success: "checks passed",
  failure: "checks failed",
};

/** The counts of a pull request's checks, coloured by their folded state; nothing when unknown. */
export function ChecksBadge({ checks }: { checks: ChecksState | null }) {
  if (!checks) return null;
  if (checks.state === "none") return <span class="github-checks none">No checks</span>;
  const counts = [
    [checks.passed, "passed"],
    [checks.failed, "failed"],
    [checks.pending, "pending"],
  ].filter(([n]) => n !== 0);
  return (
    <span class={`github-checks ${checks.state}`} title={CHECK_STATE_TEXT[checks.state]} data-state={checks.state}>
      {counts.map(([n, what]) => `${n} ${what}`).join(" · ") || CHECK_STATE_TEXT[checks.state]}
    </span>
  );
}

function countText(n: number, what: string) {
  return `${n} ${what}${n === 1 ? "" : "s"}`;
}

/** GitHub's ISO times as a short local date; anything else as it came. */
function shortDate(text: string) {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }) : text;
}
