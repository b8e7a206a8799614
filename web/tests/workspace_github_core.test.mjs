// The workspace's GitHub page in Debian's Chromium against the real core (tavlen-invoke in a private
// session bus with its own keyring), a scripted GitHub on 127.0.0.1 and a real folder: a repository
// picked from the list links the workspace, the folder with files asks before it gets Git, and Unlink
// returns the page to its unlinked state.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/workspace_github_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startGitHubCore, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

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
  if (!invoke || !scripted) return;
  all.root = mkdtempSync(join(tmpdir(), "tavlen-workspace-github-"));
  const scriptPath = join(all.root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  Object.assign(all, await startGitHubCore(dist, invoke, scripted, all.root, [scriptPath]));
  mkdirSync(join(all.root, "project"));
  writeFileSync(join(all.root, "project", "notes.txt"), "notes\n");
  all.browser = await launchChromium(join(all.root, "profile"));
});

after(() => stopAll(all));

test("a workspace is linked by picking a repository, gets Git when asked, and is unlinked", { skip: !invoke || !scripted }, async () => {
  assert.equal(JSON.parse(await all.server.call("github_connect", { source: "token", token: "t0k" })).ok.login, "octo");
  const workspace = JSON.parse(await all.server.call("open_workspace_path", { path: join(all.root, "project") })).ok;
  const { page, problems } = await openPage(all.browser);
  await page.goto(`${all.server.url}/#/workspace/${encodeURIComponent(workspace.id)}`);
  await page.getByRole("link", { name: "GitHub", exact: true }).last().click();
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
