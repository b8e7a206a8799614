// The git view in Debian's Chromium against the real core (tavlen-invoke) and a real
// repository: a modified file shows in the view, and staging and committing it there
// leaves a clean status. Usage: TAVLEN_INVOKE=path node --test tests/git_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { startCoreServer } from "./core_server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const executablePath = process.env.TAVLEN_CHROMIUM ?? "/usr/bin/chromium";
const invoke = process.env.TAVLEN_INVOKE;

let root;
let server;
let browser;
const env = {};

before(async () => {
  root = mkdtempSync(join(tmpdir(), "tavlen-git-view-"));
  const home = join(root, "home");
  mkdirSync(home);
  writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
  Object.assign(env, { HOME: home, PATH: process.env.PATH, GIT_CONFIG_NOSYSTEM: "1", ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" });
  const repo = join(root, "repo");
  mkdirSync(repo);
  const git = (...args) => execFileSync("git", args, { cwd: repo, env });
  git("init", "-q");
  writeFileSync(join(repo, "app.txt"), "one\n");
  git("add", "app.txt");
  git("commit", "-q", "-m", "First");
  writeFileSync(join(repo, "app.txt"), "two\n");

  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, env);
  await server.call("app_info", {}); // the database exists once the driver answers
  execFileSync("sqlite3", [
    join(data, "tavlen.sqlite"),
    `INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w1', 'repo', '${repo}', '2026-12-16T08:00:00.000Z', '2026-12-16T08:00:00.000Z')`,
  ]);
  browser = await chromium.launchPersistentContext(join(root, "profile"), {
    executablePath,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("a modified file is staged and committed from the git view, leaving a clean status", { skip: !invoke }, async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(`${server.url}/#/workspace/w1/git`);
  const changes = page.getByRole("region", { name: "Changes" });
  const staged = page.getByRole("region", { name: "Staged" });
  await changes.locator('[data-path="app.txt"]').waitFor({ timeout: 15000 });

  await changes.locator('[data-path="app.txt"] .git-file').click();
  await page.locator(".git-diff .cm-line.cm-diff-add").getByText("+two").waitFor();
  await changes.locator('[data-path="app.txt"]').getByRole("button", { name: "Stage" }).click();
  await staged.locator('[data-path="app.txt"]').waitFor();

  await page.getByLabel("Commit message").fill("Change the app");
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  await page.locator(".git-log").getByText("Change the app").waitFor({ timeout: 15000 });
  await staged.getByText("Nothing here.").waitFor();
  await changes.getByText("Nothing here.").waitFor();

  const status = JSON.parse(await server.call("git_status", { workspaceId: "w1" })).ok;
  assert.deepEqual(status.files, []);
  assert.equal(status.branch, "main");
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-git-core.png") });
  assert.deepEqual(problems, []);
  await page.close();
});
