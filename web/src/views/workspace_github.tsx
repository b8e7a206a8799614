import { useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href, type RepoView } from "../route";
import type { RepoInfo, Workspace, WorkspaceRepo } from "../types";
import { CreatePullDialog } from "./create_pull";
import { GitHubFailure, RepoBrowser } from "./github";
import { WorkspaceNav } from "./workspace_nav";

interface LinkSetup {
  setup: "unlinked" | "git_off" | "inside_repository" | "needs_init" | "origin_added" | "connected" | "other_origin" | "fetched";
  branch: string | null;
  origin: string | null;
  lfs_elsewhere: string | null;
}

type Failure = { code: string | null; message: string };

/** The workspace's GitHub repository: which one and how it is known, the folder's branch state,
 *  linking and unlinking, and the repository's issues and pull requests. */
export function WorkspaceGitHubView({ workspace }: { workspace: Workspace }) {
  const id = workspace.id;
  const [state, setState] = useState<WorkspaceRepo | null>(null);
  const [error, setError] = useState<Failure | null>(null);
  const [outcome, setOutcome] = useState<{ repo: string; result: LinkSetup } | null>(null);
  const [busy, setBusy] = useState(false);
  const [linkError, setLinkError] = useState<string | null>(null);
  const [view, setView] = useState<RepoView>({ tab: "issues", issue: null });
  // What the page showed when the user opened the pull request dialog: the branch and origin it
  // confirms stay those, even when the page reads the repository again meanwhile.
  const [pullFrom, setPullFrom] = useState<WorkspaceRepo | null>(null);

  const load = () =>
    bridge.invoke<WorkspaceRepo>("github_workspace_repo", { workspaceId: id }).then(
      (s) => {
        setState(s);
        setError(null);
      },
      (e) => setError({ code: errorCode(e), message: errorText(e) }),
    );
  useResync(load);
  useEvents(["git_changed"], (e) => {
    if (e.workspace_id === id) load();
  });
  useEvents(["settings_changed"], () => void load());

  const link = async (repo: string | null, init = false) => {
    setBusy(true);
    try {
      const result = await bridge.invoke<LinkSetup>("github_link_repo", { workspaceId: id, repo, init });
      setOutcome(repo === null ? null : { repo, result });
      setLinkError(null);
      if (repo === null) await load();
    } catch (e) {
      setLinkError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const linked = state?.from === "linked";
  return (
    <div class="page github-page">
      <div class="page-head">
        <h1 class="page-title">
          <a href={href({ page: "workspace", id })}>{workspace.name}</a> · GitHub
        </h1>
        <WorkspaceNav workspace={workspace} current="github" />
        {(state?.repo || linked || (error && outcome)) && (
          <div class="actions">
            {state?.repo && (
              <button class="button" disabled={busy} onClick={() => setPullFrom(state)}>
                Create pull request…
              </button>
            )}
            {(linked || (error && outcome)) && (
              <button class="button" disabled={busy} onClick={() => link(null)}>
                Unlink
              </button>
            )}
          </div>
        )}
      </div>
      {error && <GitHubFailure error={error} />}
      {outcome && <SetupNote workspace={workspace} outcome={outcome} busy={busy} onInit={() => link(outcome.repo, true)} />}
      {linkError && (
        <div class="field-error" role="alert">
          {linkError}
        </div>
      )}
      {state && (
        <>
          <dl class="facts github-facts" data-field="workspace_repo">
            <dt>Repository</dt>
            <dd>
              {state.repo ? (
                <>
                  <strong>
                    {state.repo.owner}/{state.repo.name}
                  </strong>{" "}
                  {state.repo.private && <span class="tag">Private</span>}{" "}
                  <span class="muted">{state.from === "linked" ? "linked" : "from origin"}</span>
                </>
              ) : (
                <span class="muted">Not linked</span>
              )}
            </dd>
            <dt>Origin</dt>
            <dd>{state.origin ? <code>{state.origin}</code> : <span class="muted">none</span>}</dd>
            <dt>Branch</dt>
            <dd>
              {state.current_branch ? <code>{state.current_branch}</code> : <span class="muted">none</span>}
              {state.current_branch &&
                (state.has_upstream ? (
                  <span class="muted"> · {state.ahead === 0 ? "up to date with its upstream" : `${state.ahead} ahead of its upstream`}</span>
                ) : (
                  <span class="muted"> · no upstream</span>
                ))}
            </dd>
          </dl>
          {!linked && <LinkForm busy={busy} onLink={(repo) => link(repo)} />}
          {state.repo && (
            <RepoBrowser key={`${state.repo.owner}/${state.repo.name}`} repo={`${state.repo.owner}/${state.repo.name}`} view={view} onView={setView} workspaceId={id} />
          )}
        </>
      )}
      {pullFrom && <CreatePullDialog workspaceId={id} info={pullFrom} onClose={() => setPullFrom(null)} />}
    </div>
  );
}

/** Picking one of the account's repositories, or typing owner/name. */
function LinkForm({ busy, onLink }: { busy: boolean; onLink: (repo: string) => void }) {
  const [repos, setRepos] = useState<RepoInfo[] | null>(null);
  const [reposError, setReposError] = useState<Failure | null>(null);
  const [typed, setTyped] = useState("");
  useResync(() =>
    bridge.invoke<RepoInfo[]>("github_repos").then(
      (r) => {
        setRepos(r);
        setReposError(null);
      },
      (e) => setReposError({ code: errorCode(e), message: errorText(e) }),
    ),
  );
  return (
    <section class="section github-link" aria-label="Link a repository">
      <h2 class="section-title">Link a repository</h2>
      <form
        class="github-link-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim()) onLink(typed.trim());
        }}
      >
        <input class="input" aria-label="Repository (owner/name)" placeholder="owner/name" spellcheck={false} value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        <button class="button primary" type="submit" disabled={busy || !typed.trim()}>
          Link
        </button>
      </form>
      {reposError && <GitHubFailure error={reposError} />}
      {repos && repos.length > 0 && (
        <ul class="github-list github-pick" aria-label="Your repositories">
          {repos.map((r) => (
            <li key={`${r.owner}/${r.name}`}>
              <button class="github-item" disabled={busy} onClick={() => onLink(`${r.owner}/${r.name}`)}>
                <span class="github-title">
                  {r.owner}/{r.name}
                </span>
                <span class="github-meta">
                  {r.private ? "private · " : ""}default branch {r.default_branch}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** What linking did to the folder, in words, with what is left to do. */
function SetupNote({ workspace, outcome, busy, onInit }: { workspace: Workspace; outcome: { repo: string; result: LinkSetup }; busy: boolean; onInit: () => void }) {
  const { repo, result } = outcome;
  const text = (() => {
    switch (result.setup) {
      case "needs_init":
        return `Linked to ${repo}. This folder has files but no Git repository, so Git was not touched.`;
      case "origin_added":
        return `Linked to ${repo}: origin now points at it.`;
      case "connected":
        return `Linked to ${repo}: origin already points at it.`;
      case "other_origin":
        return `Linked to ${repo}. Origin stays ${result.origin}: it names another repository, so it was left as it is.`;
      case "inside_repository":
        return `Linked to ${repo}. This folder lies inside another Git repository, so Git was not touched here.`;
      case "git_off":
        return `Linked to ${repo}. Git is off for this workspace, so the folder was not touched.`;
      case "fetched":
        return result.branch
          ? `Linked to ${repo}: fetched it and checked out ${result.branch}, tracking origin/${result.branch}.`
          : `Linked to ${repo}: origin is set; the repository is empty, so there is no branch to check out yet.`;
      default:
        return "Unlinked.";
    }
  })();
  return (
    <div class="git-notice github-outcome" role="status" data-setup={result.setup}>
      <p>{text}</p>
      {result.lfs_elsewhere && <p class="muted">Large files (Git LFS) would come from {result.lfs_elsewhere}, not from origin, so they were not downloaded.</p>}
      {result.setup === "needs_init" && (
        <button class="button primary" disabled={busy} onClick={onInit}>
          Create a Git repository here
        </button>
      )}
      {result.setup === "git_off" && <a href={href({ page: "git", id: workspace.id })}>Open the workspace's Git view</a>}
    </div>
  );
}
