// The built interface in Debian's Chromium, against the scripted stand-in server:
// the page loads under the remote policy, calls the core over HTTP, follows the
// event stream through a restart, shows command errors inline and reports its own
// uncaught errors. Usage: node --test tests/browser.test.mjs (DIST and ARTIFACTS
// come from the environment; ctest sets them).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const executablePath = process.env.TAVLEN_CHROMIUM ?? "/usr/bin/chromium";

let server;
let browser;
let profile;

before(async () => {
  server = await startServer(dist);
  profile = mkdtempSync(join(tmpdir(), "tavlen-chromium-"));
  // A fresh profile per run: nothing from an earlier run can change what the page sees.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function openPage(path = "/") {
  const page = await browser.newPage();
  const problems = [];
  const warnings = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(msg.text());
    if (msg.type() === "warning") warnings.push(msg.text());
  });
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(server.url + path);
  return { page, problems, warnings };
}

const callsOf = (name) => server.state.calls.filter((c) => c.name === name);

test("the frame loads under the policy and reads the core through commands", async () => {
  const { page, problems } = await openPage("/");
  await page.getByText("Tavlen 0.3.9").waitFor();
  await page.getByRole("link", { name: "tavlen" }).waitFor();
  await page.getByText("notes").waitFor();
  assert.deepEqual(problems, []);
  assert.ok(callsOf("app_info").every((c) => c.header === "1"));
  await page.close();
});

test("settings: a refused port is shown at its field and the stored value is kept", async () => {
  const { page } = await openPage("/#/settings");
  const port = page.locator('[data-field="remote_port"] input');
  await port.fill("80");
  await port.press("Enter");
  const error = page.locator('[data-field="remote_port"] [role="alert"]');
  await error.waitFor();
  assert.equal(await error.textContent(), "the remote access port must be between 1024 and 65535, not 80");
  assert.equal(server.state.settings.remote_port, 7247);

  await port.fill("8123");
  await port.press("Enter");
  await error.waitFor({ state: "detached" });
  assert.equal(server.state.settings.remote_port, 8123);
  assert.deepEqual(callsOf("update_settings").at(-1).args, { patch: { remote_port: 8123 } });

  await page.locator('[data-field="queue.max_running"] input').fill("5");
  await page.locator('[data-field="queue.max_running"] input').press("Enter");
  await page.waitForFunction(() => true);
  await waitFor(() => server.state.settings.queue.max_running === 5);
  assert.equal(server.state.settings.queue.max_per_provider, 1);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-settings.png") });
  await page.close();
});

test("events: a version-1 settings change applies the theme, other versions are dropped", async () => {
  const { page, warnings } = await openPage("/");
  await connected(page);
  server.emit({ version: 2, event: { type: "settings_changed", settings: { ...server.state.settings, theme: "light" } } });
  server.emit({ version: 1, event: { type: "settings_changed", settings: { ...server.state.settings, theme: "dark" } } });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await waitFor(() => warnings.includes("Ignoring event with unsupported version 2"));
  await page.close();
});

test("a dropped event stream reconnects and the page reads its state again", async () => {
  const { page } = await openPage("/");
  await connected(page);
  const before = callsOf("list_workspaces").length;
  server.dropStreams();
  await page.locator('[data-connection="disconnected"]').waitFor();
  await connected(page);
  await waitFor(() => callsOf("list_workspaces").length > before);
  await page.close();
});

test("an uncaught page error is reported once, with where it arose", async () => {
  const { page } = await openPage("/");
  await connected(page);
  await page.evaluate(() => {
    for (let i = 0; i < 3; i++) setTimeout(() => { throw new Error("boom in a timer"); });
  });
  await waitFor(() => callsOf("report_ui_error").length >= 1);
  await new Promise((r) => setTimeout(r, 300));
  const reports = callsOf("report_ui_error");
  assert.equal(reports.length, 1);
  assert.equal(reports[0].args.message, "boom in a timer");
  assert.match(reports[0].args.detail, /^Source: uncaught error at /);
  assert.match(reports[0].args.detail, /\nPage: http:\/\/127\.0\.0\.1:\d+\/\n/);
  assert.match(reports[0].args.detail, /\nUser agent: .*Chrome/);
  await page.close();
});

test("git view: marks, diff, staging with the secret-file confirmation, commit and switching", async () => {
  const { page, problems } = await openPage("/#/workspace/w1/git");
  await connected(page);
  const changes = page.getByRole("region", { name: "Changes" });
  const staged = page.getByRole("region", { name: "Staged" });
  await changes.locator('[data-path=".env"]').getByText("may contain secrets").waitFor();
  await page.getByTestId("git-branch").getByText("tracking origin/main").waitFor();

  await changes.locator('[data-path="src/app.js"] .git-file').click();
  await page.locator(".git-diff .dl.add").getByText("+new").waitFor();
  assert.deepEqual(callsOf("git_diff").at(-1).args, { workspaceId: "w1", path: "src/app.js", staged: false, untracked: false });

  // Staging everything asks first, because .env may hold secrets; cancelling stages nothing.
  await changes.getByRole("button", { name: "Stage all" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText(".env").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(callsOf("git_stage").length, 0);

  await changes.locator('[data-path="src/app.js"]').getByRole("button", { name: "Stage" }).click();
  await staged.locator('[data-path="src/app.js"]').waitFor();
  assert.deepEqual(callsOf("git_stage").at(-1).args, { workspaceId: "w1", paths: ["src/app.js"], allowProtected: false });

  await changes.locator('[data-path=".env"]').getByRole("button", { name: "Stage" }).click();
  await dialog.getByRole("button", { name: "Stage anyway" }).click();
  await staged.locator('[data-path=".env"]').waitFor();
  assert.equal(callsOf("git_stage").at(-1).args.allowProtected, true);

  await page.getByLabel("Commit message").fill("Add the app");
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  await dialog.getByRole("button", { name: "Commit anyway" }).click();
  await page.getByRole("status").getByText("Add the app").waitFor();
  await page.locator(".git-log").getByText("Add the app").waitFor();
  assert.deepEqual(callsOf("git_commit").at(-1).args, { workspaceId: "w1", message: "Add the app", allowProtected: true });
  assert.equal(await staged.locator(".git-row").count(), 0);
  assert.equal(await changes.locator(".git-row").count(), 0);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-git.png") });

  await page.locator(".git-branches li", { hasText: "topic" }).getByRole("button", { name: "Switch" }).click();
  await page.getByTestId("git-branch").getByText("topic").waitFor();
  assert.deepEqual(callsOf("git_switch_branch").at(-1).args, { workspaceId: "w1", name: "topic", create: false });
  assert.deepEqual(problems, []);
  await page.close();
});

const connected = (page) => page.locator('[data-connection="connected"]').waitFor({ timeout: 10000 });

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 25));
  }
}
