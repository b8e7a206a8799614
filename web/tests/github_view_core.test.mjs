// The GitHub page in Debian's Chromium against the real core (tavlen-invoke in a private session bus
// with its own keyring) and the scripted server's GitHub preset on 127.0.0.1: without a sign-in it
// points to Settings; signed in, it lists the repositories, a repository's open issues without the
// pull requests among them, an issue with its comments (its text shown as text, never as HTML) and
// the pull requests with their checks.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/github_view_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startGitHubCore, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const all = {};

before(async () => {
  if (!invoke || !scripted) return;
  all.root = mkdtempSync(join(tmpdir(), "tavlen-github-page-"));
  Object.assign(all, await startGitHubCore(dist, invoke, scripted, all.root, ["--preset", "github"]));
  all.browser = await launchChromium(join(all.root, "profile"));
});

after(() => stopAll(all));

test("the GitHub page browses repositories, issues and pull requests, and never runs an issue's HTML", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(all.browser);
  await page.goto(`${all.server.url}/#/`);
  await page.getByRole("navigation", { name: "Workspaces" }).getByRole("link", { name: "GitHub", exact: true }).click();
  const settingsLink = page.getByRole("link", { name: "Open Settings → GitHub" });
  await settingsLink.waitFor();
  // The card says once what to do and where.
  const connect = await page.locator(".github-connect").textContent();
  assert.equal(connect.match(/connect GitHub/gi).length, 1, connect);
  assert.equal(connect.match(/Settings → GitHub/g).length, 1, connect);
  await settingsLink.click();
  await page.getByLabel("Personal access token").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), "field-github_token");

  // Signing in elsewhere (here straight through the core) reaches the open page by its event.
  await page.goBack();
  await settingsLink.waitFor();
  assert.deepEqual(JSON.parse(await all.server.call("github_connect", { source: "token", token: "t0k" })).ok.login, "octo");
  const repos = page.getByRole("navigation", { name: "Repositories" });
  await repos.getByRole("link", { name: /hello/ }).waitFor();
  const rows = await repos.getByRole("listitem").allTextContents();
  assert.deepEqual(rows, ["octo/hellomain", "octo/secretPrivatetrunk"], "most recently updated first, private marked, default branches");

  await repos.getByRole("link", { name: /hello/ }).click();
  const issues = page.getByRole("list", { name: "Open issues" });
  await issues.waitFor();
  const listed = await issues.locator(".github-title").allTextContents();
  assert.deepEqual(listed, ["#7 Crash on start", "#5 Document the flags"], "the pull request #6 is not an issue");
  assert.deepEqual(await issues.locator(".github-label").allTextContents(), ["bug", "p1"]);
  assert.match(await issues.getByRole("listitem").first().textContent(), /mona · 3 comments · updated/);

  await issues.getByRole("button", { name: /Crash on start/ }).click();
  await page.getByRole("heading", { name: "#7 Crash on start" }).waitFor();
  assert.match(page.url(), /#\/github\/octo\/hello\/issues\/7$/);
  const post = page.locator(".github-post");
  assert.equal(await post.textContent(), 'It crashes.\n\n<img src=x onerror="window.__hit=1">');
  assert.equal(await post.locator("img").count(), 0);
  const comments = page.locator(".github-comment");
  assert.equal(await comments.count(), 3);
  assert.match(await comments.last().textContent(), /hubot.*Closing soon\./);
  assert.equal(await comments.nth(1).getByRole("link", { name: "https://example.com/notes" }).count(), 1, "links in comments stay links");
  // An image that failed to load would have fired its handler by now; a reload renders it again.
  await page.reload();
  await page.getByRole("heading", { name: "#7 Crash on start" }).waitFor();
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await page.screenshot({ path: join(artifacts, "github-issue.png") });

  await page.getByRole("tab", { name: "Pull requests" }).click();
  const pulls = page.getByRole("list", { name: "Pull requests" });
  await pulls.waitFor();
  const items = pulls.getByRole("listitem");
  assert.equal(await items.count(), 2);
  const open = items.first();
  assert.match(await open.textContent(), /#6 Make it faster/);
  assert.equal(await open.locator(".github-pr-state").textContent(), "open");
  assert.equal(await open.locator(".github-refs").textContent(), "feature-6 → main");
  const badge = open.locator(".github-checks");
  assert.equal(await badge.getAttribute("data-state"), "failure");
  assert.equal(await badge.textContent(), "2 passed · 1 failed · 1 pending");
  const merged = items.nth(1);
  assert.equal(await merged.locator(".github-pr-state").textContent(), "merged");
  assert.equal(await merged.locator(".github-checks").count(), 0, "no checks for a merged pull request");
  await page.screenshot({ path: join(artifacts, "github-pulls.png") });

  assert.deepEqual(problems, []);
  await page.close();
});
