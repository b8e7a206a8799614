// The workspace's GitHub page in Debian's Chromium against the real core (tavlen-invoke in a private
// session bus with its own keyring), a scripted GitHub API and the loopback git server as the GitHub web
// origin, on real folders: a repository picked from the list links the workspace, the folder with files
// asks before it gets Git, Unlink returns the page to its unlinked state, and an empty folder linked by
// a typed name fetches the default branch.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path TAVLEN_GIT_SERVER=path node --test tests/workspace_github_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startGitHubCore, startScripted, stopAll, stopScripted } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const gitServer = process.env.TAVLEN_GIT_SERVER;

const json = { "Content-Type": "application/json; charset=utf-8" };
const hello = { name: "hello", owner: { login: "octo" }, default_branch: "main", private: false, html_url: "https://github.com/octo/hello" };
const script = {
  routes: [
    { path: "/user", default: { headers: json, body: { login: "octo" } } },
    { path: "/user/repos", default: { headers: json, body: [hello] } },
    { path: "/repos/octo/hello", default: { headers: json, body: hello } },
    { path: "/repos/octo/hello/issues", default: { headers: json, body: [] } },
  ],
};

const all = {};

before(async () => {
  if (!invoke || !scripted || !gitServer) return;
  all.root = mkdtempSync(join(tmpdir(), "tavlen-workspace-github-"));
  const scriptPath = join(all.root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  // octo/hello on the loopback git server: one commit on main.
  const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: { ...process.env, HOME: all.root, GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "T", GIT_COMMITTER_EMAIL: "t@example.com" } });
  const work = join(all.root, "work");
  mkdirSync(work);
  git(work, "init", "-q", "-b", "main");
  writeFileSync(join(work, "README.md"), "hello\n");
  git(work, "add", "README.md");
  git(work, "commit", "-q", "-m", "first");
  mkdirSync(join(all.root, "served", "octo"), { recursive: true });
  git(all.root, "clone", "-q", "--bare", work, join(all.root, "served", "octo", "hello.git"));
  let webPort;
  [all.web, webPort] = await startScripted(gitServer, [join(all.root, "served")]);
  Object.assign(all, await startGitHubCore(dist, invoke, scripted, all.root, [scriptPath], ["--github-web", `http://127.0.0.1:${webPort}`]));
  mkdirSync(join(all.root, "project"));
  writeFileSync(join(all.root, "project", "notes.txt"), "notes\n");
  mkdirSync(join(all.root, "fresh"));
  all.browser = await launchChromium(join(all.root, "profile"));
});

after(async () => {
  if (all.web) await stopScripted(all.web);
  await stopAll(all);
});

test("a workspace is linked by picking a repository, gets Git when asked, and is unlinked", { skip: !invoke || !scripted || !gitServer }, async () => {
  assert.equal(JSON.parse(await all.server.call("github_connect", { source: "token", token: "t0k" })).ok.login, "octo");
  const workspace = JSON.parse(await all.server.call("open_workspace_path", { path: join(all.root, "project") })).ok;
  const { page, problems } = await openPage(all.browser);
  await page.goto(`${all.server.url}/#/workspace/${encodeURIComponent(workspace.id)}`);
  await page.locator(".ws-head").getByRole("link", { name: "GitHub", exact: true }).click();
  const facts = page.locator('[data-field="workspace_repo"]');
  await facts.getByText("Not linked").waitFor();

  await page.getByRole("list", { name: "Your repositories" }).getByRole("button", { name: /octo\/hello/ }).click();
  const outcome = page.getByRole("status");
  await outcome.getByText("This folder has files but no Git repository").waitFor();
  assert.equal(existsSync(join(all.root, "project", ".git")), false);
  await facts.getByText("octo/hello").waitFor();

  await outcome.getByRole("button", { name: "Create a Git repository here" }).click();
  await outcome.getByText("Linked to octo/hello: origin now points at it.").waitFor();
  assert.equal(await page.locator(".github-outcome").getAttribute("data-setup"), "origin_added");
  await facts.locator("code", { hasText: "octo/hello" }).waitFor();
  assert.equal(existsSync(join(all.root, "project", ".git")), true);
  await page.getByRole("list", { name: "Open issues" }).or(page.getByText("No open issues.")).waitFor();
  await page.screenshot({ path: join(artifacts, "workspace-github-linked.png") });

  await page.getByRole("button", { name: "Unlink" }).click();
  // The folder keeps its origin on GitHub, so the repository is still known, now from origin.
  await facts.getByText("from origin").waitFor();
  assert.equal(await page.getByRole("button", { name: "Unlink" }).count(), 0);
  const state = JSON.parse(await all.server.call("github_workspace_repo", { workspaceId: workspace.id })).ok;
  assert.equal(state.from, "origin");
  assert.deepEqual(problems, []);
  await page.close();
});

test("an empty folder linked by a typed name fetches the repository's default branch", { skip: !invoke || !scripted || !gitServer }, async () => {
  const workspace = JSON.parse(await all.server.call("open_workspace_path", { path: join(all.root, "fresh") })).ok;
  const { page, problems } = await openPage(all.browser);
  await page.goto(`${all.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/github`);
  await page.getByLabel("Repository (owner/name)").fill("octo/hello");
  await page.getByRole("button", { name: "Link", exact: true }).click();
  await page.getByRole("status").getByText("Linked to octo/hello: fetched it and checked out main, tracking origin/main.").waitFor();
  assert.equal(existsSync(join(all.root, "fresh", "README.md")), true);
  const facts = page.locator('[data-field="workspace_repo"]');
  await facts.getByText("up to date with its upstream").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
