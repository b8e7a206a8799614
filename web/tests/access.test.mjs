// The interface without a mouse and for assistive technology, in Debian's Chromium against the
// scripted stand-in server: the file tree, find, search, settings, commit and zoom from the
// keyboard, and an axe-core audit of the main views in both themes.
// Usage: node --test tests/access.test.mjs (DIST and ARTIFACTS come from the environment).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { defaultFiles, defaultGit, launchChromium, lowContrastButtons, startServer } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let server;
let browser;
let profile;

before(async () => {
  server = await startServer(dist);
  profile = mkdtempSync(join(tmpdir(), "tavlen-chromium-"));
  browser = await launchChromium(profile);
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function openPage(path) {
  server.state.files = defaultFiles();
  server.state.git = defaultGit();
  server.state.open = ["w1"];
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(server.url + path);
  await page.locator('[data-connection="connected"]').waitFor({ timeout: 10000 });
  return { page, problems };
}

const callsOf = (name) => server.state.calls.filter((c) => c.name === name);
const focusedPath = (page) => page.evaluate(() => document.activeElement?.dataset?.path ?? null);

test("the keyboard walks the tree, finds in a file, searches, opens settings, commits and zooms", async () => {
  const { page, problems } = await openPage("/#/workspace/w1");
  const tree = page.getByRole("list", { name: "Files" });
  await tree.locator('[data-path="src"]').waitFor();

  // The tree: arrows move, Right opens a folder, Left goes back to it, Home and End jump, Enter opens.
  await tree.locator('[data-path="assets"]').focus();
  const walk = [
    ["ArrowDown", "src"],
    ["ArrowRight", "src"],
    ["ArrowDown", "src/lib"],
    ["ArrowDown", "src/main.rs"],
    ["ArrowLeft", "src"],
    ["End", "README.md"],
    ["Home", "assets"],
    ["ArrowUp", "assets"],
    ["ArrowDown", "src"],
    ["ArrowDown", "src/lib"],
    ["ArrowDown", "src/main.rs"],
  ];
  for (const [key, path] of walk) {
    await page.keyboard.press(key);
    if (key === "ArrowRight") await tree.locator('[data-path="src/lib"]').waitFor();
    assert.equal(await focusedPath(page), path, `after ${key}`);
  }
  await page.keyboard.press("Enter");
  await page.locator('.viewer[data-path="src/main.rs"] .cm-content', { hasText: "fn main" }).waitFor();
  // Focus shows where it is.
  await tree.locator('[data-path="src/main.rs"]').focus();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowDown");
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");

  // Ctrl+F finds in the open file.
  await page.keyboard.press("Control+f");
  const find = page.locator(".viewer .cm-search input[name=search]");
  await find.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "search");
  await page.keyboard.type("greeting");
  await page.keyboard.press("Enter");
  await page.locator(".viewer .cm-searchMatch-selected", { hasText: "greeting" }).waitFor();
  await page.screenshot({ path: join(artifacts, "browser-find-in-file.png") });
  await page.keyboard.press("Escape");
  await find.waitFor({ state: "detached" });

  // Ctrl+Shift+F: the workspace search with its box focused.
  await page.keyboard.press("Control+Shift+F");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search text");
  assert.equal(await page.getByRole("tab", { name: "Search" }).getAttribute("aria-selected"), "true");

  // Ctrl+, opens Settings.
  await page.keyboard.press("Control+Comma");
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), "#/settings");

  // Ctrl+Enter commits in the git view.
  await page.goto(server.url + "/#/workspace/w1/git");
  const changes = page.getByRole("region", { name: "Changes" });
  await changes.locator('[data-path="src/app.js"]').getByRole("button", { name: "Stage" }).click();
  await page.getByRole("region", { name: "Staged" }).locator('[data-path="src/app.js"]').waitFor();
  await page.getByLabel("Commit message").fill("From the keyboard");
  await page.getByLabel("Commit message").press("Control+Enter");
  await page.locator(".git-log").getByText("From the keyboard").waitFor();
  assert.deepEqual(callsOf("git_commit").at(-1).args, { workspaceId: "w1", message: "From the keyboard", allowProtected: false });

  // Ctrl+= zooms the page, and the level is kept across a reload; Ctrl+0 goes back.
  const zoom = () => page.evaluate(() => document.documentElement.style.zoom);
  await page.keyboard.press("Control+Equal");
  await page.keyboard.press("Control+Equal");
  assert.equal(await zoom(), "1.25");
  await page.keyboard.press("Control+Minus");
  assert.equal(await zoom(), "1.1");
  await page.reload();
  await page.locator(".git-log").waitFor();
  assert.equal(await zoom(), "1.1");
  await page.screenshot({ path: join(artifacts, "browser-zoomed.png") });
  await page.keyboard.press("Control+0");
  assert.equal(await zoom(), "");
  assert.deepEqual(problems, []);
  await page.close();
});

// The views as a new user meets them, each ready to audit once `ready` is on screen.
const VIEWS = [
  { name: "workspace", path: "/#/workspace/w1", ready: ".viewer .cm-content", setup: (page) => page.locator('.tree-item[data-path="README.md"]').click() },
  { name: "git", path: "/#/workspace/w1/git", ready: ".git-diff .cm-content", setup: (page) => page.locator('[data-path="src/app.js"] .git-file').click() },
  { name: "settings", path: "/#/settings", ready: '[data-testid="about"]' },
  { name: "crash", path: "/#/crash-reports", ready: ".report-text", setup: (page) => page.locator(".report").first().click() },
];

// The crash report the crash view shows while its views are checked.
const REPORTS = () => [
  { name: "2026-12-16T08-00-00.000Z_1-panic.log", kind: "panic", created_at: "2026-12-16T08:00:00.000Z", text: "Tavlen stopped\n\nat main\n", seen: true },
];

test("an axe-core audit of the main views in both themes finds nothing serious", async () => {
  server.state.reports = REPORTS();
  const found = [];
  for (const view of VIEWS) {
    const { page } = await openPage(view.path);
    await view.setup?.(page);
    await page.locator(view.ready).first().waitFor();
    await page.evaluate(axeSource);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
      for (const v of result.violations)
        if (v.impact === "serious" || v.impact === "critical")
          found.push(`${view.name} (${theme}): ${v.id}: ${v.help}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      await page.screenshot({ path: join(artifacts, `browser-audit-${view.name}-${theme}.png`) });
    }
    await page.close();
  }
  server.state.reports = [];
  assert.deepEqual(found, []);
});

test("every button of the main views keeps its text readable in both themes, at rest and under the pointer", async () => {
  server.state.reports = REPORTS();
  const found = [];
  for (const view of VIEWS) {
    const { page } = await openPage(view.path);
    await view.setup?.(page);
    await page.locator(view.ready).first().waitFor();
    for (const line of await lowContrastButtons(page)) found.push(`${view.name}: ${line}`);
    await page.close();
  }
  server.state.reports = [];
  assert.deepEqual(found, []);
});
