// The git view in Debian's Chromium against the real core (tavlen-invoke) and a real
// repository: a modified file shows in the view, and staging and committing it there
// leaves a clean status. Usage: TAVLEN_INVOKE=path node --test tests/git_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;

let root;
let repo;
let server;
let browser;
const env = {};

before(async () => {
  root = mkdtempSync(join(tmpdir(), "tavlen-git-view-"));
  const home = join(root, "home");
  mkdirSync(home);
  writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
  Object.assign(env, { HOME: home, PATH: process.env.PATH, GIT_CONFIG_NOSYSTEM: "1", ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" });
  repo = join(root, "repo");
  mkdirSync(repo);
  const git = (...args) => execFileSync("git", args, { cwd: repo, env });
  git("init", "-q");
  writeFileSync(join(repo, "app.txt"), "one\n");
  git("add", "app.txt");
  git("commit", "-q", "-m", "First");
  // A branch whose app.txt differs, so a switch with app.txt changed is refused by git.
  git("switch", "-q", "-c", "topic");
  writeFileSync(join(repo, "app.txt"), "topic\n");
  git("commit", "-q", "-am", "Topic");
  git("switch", "-q", "main");
  writeFileSync(join(repo, "app.txt"), "two\n");

  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, env);
  await server.call("app_info", {}); // the database exists once the driver answers
  execFileSync("sqlite3", [
    join(data, "tavlen.sqlite"),
    `INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w1', 'repo', '${repo}', '2026-12-16T08:00:00.000Z', '2026-12-16T08:00:00.000Z')`,
  ]);
  browser = await launchChromium(join(root, "profile"));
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

test("a refused switch shows git's own text at the branches, and the view shows what changed outside", { skip: !invoke }, async () => {
  const git = (...args) => execFileSync("git", args, { cwd: repo, env });
  const page = await browser.newPage();
  await page.goto(`${server.url}/#/workspace/w1/git`);
  const branches = page.getByRole("region", { name: "Branches" });
  const history = page.getByRole("region", { name: "History" });
  await branches.getByText("topic").waitFor({ timeout: 15000 });
  writeFileSync(join(repo, "app.txt"), "three\n");
  await page.keyboard.press("F5");
  await page.getByRole("region", { name: "Changes" }).locator('[data-path="app.txt"]').waitFor({ timeout: 15000 });

  const above = () =>
    page.evaluate(() =>
      [".page-head", "[data-testid=git-branch]", ".git-grid:not(.lower)", ".git-branches", ".git-log"].map((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return { sel, x: r.x, y: r.y, width: r.width };
      }),
    );
  const before = await above();

  // Made outside while the view is open: two commits and a branch.
  writeFileSync(join(repo, "b.txt"), "b\n");
  git("add", "b.txt");
  git("commit", "-q", "-m", "Outside one");
  writeFileSync(join(repo, "c.txt"), "c\n");
  git("add", "c.txt");
  git("commit", "-q", "-m", "Outside two");
  git("branch", "elsewhere");

  await branches.locator(".git-row", { hasText: "topic" }).getByRole("button", { name: "Switch" }).click();
  const refusal = branches.getByRole("alert");
  await refusal.waitFor({ timeout: 15000 });
  const text = await refusal.textContent();
  assert.match(text, /^error: Your local changes to the following files would be overwritten by checkout: app\.txt .*Aborting$/);
  // Shown as written: any line break in a refusal stays on the screen instead of folding into a space.
  assert.equal(await refusal.evaluate((e) => getComputedStyle(e).whiteSpace), "pre-wrap");

  await history.getByText("Outside two").waitFor({ timeout: 15000 });
  await history.getByText("Outside one").waitFor();
  await branches.getByText("elsewhere").waitFor();
  assert.equal(await page.getByTestId("git-branch").locator(".git-branch").textContent(), "main");
  assert.deepEqual(await above(), before);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-git-core-refused-switch.png") });
  await page.close();
});
