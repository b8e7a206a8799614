// Opening a pull request from the page in Debian's Chromium against the real core (tavlen-invoke), a
// real repository whose origin "git@ghtest:o/r.git" reaches a local bare repository through the ssh
// stand-in, gh's token from the gh stand-in, and a scripted GitHub on 127.0.0.1.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path TAVLEN_GH_STANDIN=path TAVLEN_SSH_STANDIN=path
//        node --test tests/pull_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startCoreServer, startScripted, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const ghStandin = process.env.TAVLEN_GH_STANDIN;
const sshStandin = process.env.TAVLEN_SSH_STANDIN;
const skip = !invoke || !scripted || !ghStandin || !sshStandin;

const json = { "Content-Type": "application/json; charset=utf-8" };
const repoObject = {
  id: 1,
  name: "R",
  full_name: "O/R",
  owner: { login: "O", id: 2, type: "User" },
  private: false,
  default_branch: "main",
  html_url: "https://github.com/O/R",
};
const created = {
  id: 100,
  number: 5,
  title: "Add b",
  state: "open",
  draft: false,
  user: { login: "octo" },
  head: { ref: "feat", sha: "a".repeat(40) },
  base: { ref: "main", sha: "b".repeat(40) },
  html_url: "https://github.com/O/R/pull/5",
  updated_at: "2026-12-17T04:00:00Z",
};
const script = {
  routes: [
    { path: "/repos/O/R", default: { headers: json, body: repoObject } },
    // What the page lists beside the form.
    { path: "/repos/O/R/issues", default: { headers: json, body: [] } },
    { path: "/repos/O/R/pulls", default: { headers: json, body: [] } },
    {
      method: "POST",
      path: "/repos/O/R/pulls",
      answers: [{ status: 201, headers: json, body: created }],
      default: {
        status: 422,
        headers: json,
        body: { message: "Validation Failed", errors: [{ message: "A pull request already exists for O:feat." }] },
      },
    },
  ],
};

let root;
let repo;
let bare;
let github;
let server;
let browser;
const env = {};
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env }).toString();

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-pull-view-"));
  const home = join(root, "home");
  const bin = join(root, "bin");
  const gh = join(root, "gh");
  const remotes = join(root, "remotes");
  for (const d of [home, bin, gh]) mkdirSync(d);
  writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
  symlinkSync(ghStandin, join(bin, "gh"));
  writeFileSync(join(gh, "token"), "gho_cli\n");
  Object.assign(env, {
    HOME: home,
    PATH: `${bin}:${process.env.PATH}`,
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_SSH_COMMAND: `'${sshStandin}' '${remotes}'`,
    TAVLEN_GH_STANDIN_DIR: gh,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "",
  });

  bare = join(remotes, "ghtest", "o", "r.git");
  mkdirSync(bare, { recursive: true });
  git(bare, "init", "-q", "--bare");
  repo = join(root, "repo");
  mkdirSync(repo);
  git(repo, "init", "-q");
  writeFileSync(join(repo, "a.txt"), "a\n");
  git(repo, "add", "a.txt");
  git(repo, "commit", "-q", "-m", "First");
  git(repo, "remote", "add", "origin", "git@ghtest:o/r.git");
  git(repo, "push", "-q", "origin", "main");
  git(repo, "switch", "-q", "-c", "feat");
  writeFileSync(join(repo, "b.txt"), "b\n");
  git(repo, "add", "b.txt");
  git(repo, "commit", "-q", "-m", "Add b");

  const scriptPath = join(root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  let port;
  [github, port] = await startScripted(scripted, [scriptPath]);
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, env, { args: ["--github-api", `http://127.0.0.1:${port}`] });
  await server.call("update_settings", { patch: { github: "gh_cli" } });
  execFileSync("sqlite3", [
    join(data, "tavlen.sqlite"),
    `INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at, github_repo) VALUES ('w1', 'repo', '${repo}', '2026-12-16T08:00:00.000Z', '2026-12-16T08:00:00.000Z', 'O/R')`,
  ]);
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  await stopAll({ browser, server, model: github, root });
});

/** Opens the dialog from the workspace's GitHub page and waits until it shows what will be pushed. */
async function openDialog(page) {
  await page.goto(`${server.url}/#/workspace/w1/github`);
  await page.getByRole("button", { name: "Create pull request…" }).click({ timeout: 15000 });
  const dialog = page.getByRole("dialog", { name: "Create pull request" });
  await dialog.locator('[data-field="pull-branch"]').waitFor({ timeout: 15000 });
  return dialog;
}

test("the dialog shows the branch and origin it will push and opens the pull request", { skip }, async () => {
  const { page, problems } = await openPage(browser);
  const dialog = await openDialog(page);
  assert.equal(await dialog.locator('[data-field="pull-branch"]').textContent(), "feat");
  assert.equal(await dialog.locator('[data-field="pull-origin"]').textContent(), "git@ghtest:o/r.git");
  assert.equal(await dialog.getByLabel("Base branch").inputValue(), "main");
  const submit = dialog.getByRole("button", { name: "Push and create" });
  assert.equal(await submit.isDisabled(), true, "no title yet");
  await dialog.getByLabel("Title").fill("Add b");
  await dialog.getByLabel("Description").fill("Adds b.");
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-create-pull.png") });
  await submit.click();

  const done = page.getByRole("dialog", { name: "Pull request created" });
  const link = done.getByRole("link", { name: "#5 Add b" });
  await link.waitFor({ timeout: 30000 });
  assert.equal(await link.getAttribute("href"), "https://github.com/O/R/pull/5");
  await page.screenshot({ path: join(artifacts, "browser-create-pull-created.png") });
  assert.equal(git(bare, "rev-parse", "refs/heads/feat"), git(repo, "rev-parse", "HEAD"));
  await done.getByRole("button", { name: "Close" }).click();
  assert.deepEqual(problems, []);
  await page.close();
});

test("a branch switched in the git view while the dialog is open is refused and nothing is pushed", { skip }, async () => {
  const { page, problems } = await openPage(browser);
  const dialog = await openDialog(page);
  assert.equal(await dialog.locator('[data-field="pull-branch"]').textContent(), "feat");
  const refs = git(bare, "for-each-ref");
  const switched = JSON.parse(await server.call("git_switch_branch", { workspaceId: "w1", name: "main2", create: true }));
  assert.equal(switched.ok, null);

  await dialog.getByLabel("Title").fill("Add b again");
  await dialog.getByRole("button", { name: "Push and create" }).click();
  const refusal = dialog.getByRole("alert");
  await refusal.waitFor({ timeout: 15000 });
  assert.equal(await refusal.textContent(), "the workspace is on main2 now, not feat as confirmed; nothing was pushed");
  assert.equal(git(bare, "for-each-ref"), refs);
  await page.screenshot({ path: join(artifacts, "browser-create-pull-refused.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a pull request GitHub refuses after the push says the branch is already on origin", { skip }, async () => {
  const back = JSON.parse(await server.call("git_switch_branch", { workspaceId: "w1", name: "feat", create: false }));
  assert.equal(back.ok, null);
  const { page, problems } = await openPage(browser);
  const dialog = await openDialog(page);
  await dialog.getByLabel("Title").fill("Add b");
  await dialog.getByRole("button", { name: "Push and create" }).click();
  const refusal = dialog.getByRole("alert");
  await refusal.waitFor({ timeout: 30000 });
  assert.equal(
    await refusal.textContent(),
    "GitHub answered 422: Validation Failed (A pull request already exists for O:feat.)\nThe branch feat is already on origin (git@ghtest:o/r.git).",
  );
  assert.deepEqual(problems, []);
  await page.close();
});
