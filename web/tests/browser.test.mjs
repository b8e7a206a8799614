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
import { defaultFiles, launchChromium, startServer } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");

let server;
let browser;
let profile;

before(async () => {
  server = await startServer(dist);
  profile = mkdtempSync(join(tmpdir(), "tavlen-chromium-"));
  browser = await launchChromium(profile);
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

test("settings: a refused value is shown at its field and the stored value is kept", async () => {
  const { page } = await openPage("/#/settings");
  const ports = page.locator('[data-field="discovery.ports"] input');
  await ports.fill("11434, 80000");
  await ports.press("Enter");
  const error = page.locator('[data-field="discovery.ports"] [role="alert"]');
  await error.waitFor();
  assert.equal(await error.textContent(), "enter port numbers from 1 to 65535, separated by commas");
  assert.deepEqual(server.state.settings.discovery.ports, [11434, 1234, 8000, 8080, 1337]);

  await ports.fill("11434, 8123");
  await ports.press("Enter");
  await error.waitFor({ state: "detached" });
  assert.deepEqual(server.state.settings.discovery.ports, [11434, 8123]);
  assert.deepEqual(callsOf("update_settings").at(-1).args, { patch: { discovery: { ports: [11434, 8123] } } });

  // A nested switch sends only itself; its neighbours keep their stored values.
  await page.locator('[data-field="discovery.lan_enabled"] input').check();
  await waitFor(() => server.state.settings.discovery.lan_enabled === true);
  assert.deepEqual(server.state.settings.discovery.ports, [11434, 8123]);

  // The agent, team, queue and remote access settings are all offered (refusal texts send the user to
  // Settings → Agent); the About line names the schema.
  for (const field of ["agent_confine_commands", "agent_max_steps", "team_max_jobs", "queue.max_running", "remote_port"])
    assert.equal(await page.locator(`[data-field="${field}"]`).count(), 1, field);
  await page.getByTestId("remote-status").getByText("Off").waitFor();
  assert.equal(await page.getByTestId("about").textContent(), "Tavlen 0.3.9 · database schema 30 · data in /home/ada/.local/share/com.tavlen.desktop");
  assert.equal(await page.locator(".status").getByText("schema").count(), 0);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-settings.png") });
  server.state.settings = { ...server.state.settings, discovery: { ...server.state.settings.discovery, ports: [11434, 1234, 8000, 8080, 1337], lan_enabled: false } };
  await page.close();
});

test("settings: the agent section says what the kernel does not confine", async () => {
  const cases = [
    { kernel: { kernel_confines_commands: false, kernel_confines_socket_files: false }, commands: 1, sockets: 0 },
    { kernel: { kernel_confines_commands: true, kernel_confines_socket_files: false }, commands: 0, sockets: 1 },
    { kernel: { kernel_confines_commands: true, kernel_confines_socket_files: true }, commands: 0, sockets: 0 },
  ];
  for (const c of cases) {
    server.state.kernel = c.kernel;
    const { page } = await openPage("/#/settings");
    await page.locator('[data-field="agent_confine_commands"]').waitFor();
    await page.getByTestId("about").waitFor();
    assert.equal(await page.getByTestId("kernel-confinement").count(), c.commands, JSON.stringify(c.kernel));
    assert.equal(await page.getByTestId("kernel-socket-files").count(), c.sockets, JSON.stringify(c.kernel));
    if (c.sockets) {
      const text = await page.getByTestId("kernel-socket-files").textContent();
      assert.match(text, /cannot keep commands away from socket files, so a command kept inside the project folder can make no unix socket at all/);
    }
    await page.close();
  }
  server.state.kernel = {};
});

test("settings: the discovery section shows the networks a subnet scan would try", async () => {
  const { page } = await openPage("/#/settings");
  const row = page.locator('[data-field="subnet_ranges"]');
  await row.locator(".subnet-range").first().waitFor();
  assert.deepEqual(await row.locator(".subnet-range").allTextContents(), ["192.168.50.0/24", "10.20.30.0/24"]);
  mkdirSync(artifacts, { recursive: true });
  await row.screenshot({ path: join(artifacts, "browser-subnet-ranges.png") });
  await page.close();

  server.state.subnetRanges = [];
  const { page: again } = await openPage("/#/settings");
  await again.getByText("No private network found on this computer").waitFor();
  assert.equal(await again.locator(".subnet-range").count(), 0);
  await again.close();
  server.state.subnetRanges = ["192.168.50.0/24", "10.20.30.0/24"];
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
  await page.locator(".git-diff .cm-line.cm-diff-add").getByText("+new").waitFor();
  assert.deepEqual(callsOf("git_diff").at(-1).args, { workspaceId: "w1", path: "src/app.js", staged: false, untracked: false });

  // Staging everything asks first, because .env may hold secrets; cancelling stages nothing.
  await changes.getByRole("button", { name: "Stage all" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText(".env").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(callsOf("git_stage").length, 0);

  // A secret file's diff is not shown, and the pane says why; its mark is drawn, not a font glyph.
  await changes.locator('[data-path=".env"] .git-file').click();
  await page.locator(".git-diff").getByText("This file may contain secrets, so its changes are not shown.").waitFor();
  assert.equal(callsOf("git_diff").at(-1).args.path, "src/app.js");
  assert.equal(await changes.locator('[data-path=".env"] .git-protected svg').count(), 1);
  assert.doesNotMatch(await changes.locator('[data-path=".env"] .git-protected').textContent(), /\p{Extended_Pictographic}/u);

  // Escape closes the confirmation; "Stage the others" stages all but the secret file.
  await changes.getByRole("button", { name: "Stage all" }).click();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await changes.getByRole("button", { name: "Stage all" }).click();
  await dialog.getByRole("button", { name: "Stage the others" }).click();
  await staged.locator('[data-path="src/app.js"]').waitFor();
  assert.deepEqual(callsOf("git_stage").at(-1).args, { workspaceId: "w1", paths: ["src/app.js"], allowProtected: false });
  await changes.locator('[data-path=".env"]').waitFor();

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

// ---- workspace views ----

function resetWorkspaces() {
  server.state.files = defaultFiles();
  server.state.open = ["w1"];
}

const treeItem = (page, path) => page.locator(`.tree-item[data-path="${path}"]`);

test("the file tree reads each folder when it is opened and marks files that may hold secrets", async () => {
  resetWorkspaces();
  const before = callsOf("list_dir").length;
  const { page, problems } = await openPage("/#/workspace/w1");
  await treeItem(page, "src").waitFor();
  assert.deepEqual(callsOf("list_dir").slice(before).map((c) => c.args), [{ workspaceId: "w1", path: "" }]);
  assert.equal(await treeItem(page, ".env").locator(".tag.protected").textContent(), "secret");
  assert.equal(await treeItem(page, "README.md").locator(".tag").count(), 0);

  await treeItem(page, "src").click();
  await treeItem(page, "src/main.rs").waitFor();
  assert.deepEqual(callsOf("list_dir").at(-1).args, { workspaceId: "w1", path: "src" });
  await treeItem(page, "src/lib").click();
  await treeItem(page, "src/lib/util.py").waitFor();
  await treeItem(page, "src").click();
  await treeItem(page, "src/main.rs").waitFor({ state: "detached" });

  await treeItem(page, ".env").click();
  await page.getByText("This file may hold secrets, so its content is not shown.").waitFor();
  await treeItem(page, "assets").click();
  await treeItem(page, "assets/logo.png").click();
  await page.getByText("This file is not text.").waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-file-tree.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the viewer shows a file read-only with its language highlighted", async () => {
  resetWorkspaces();
  const { page, problems } = await openPage("/#/workspace/w1");
  await treeItem(page, "src").click();
  await treeItem(page, "src/main.rs").click();
  const content = page.locator(".viewer .cm-content");
  await content.waitFor();
  assert.match(await content.textContent(), /fn main\(\) \{/);
  await page.locator(".viewer .cm-content .tok-keyword", { hasText: "fn" }).first().waitFor();
  assert.equal(await content.getAttribute("contenteditable"), "false");
  await page.screenshot({ path: join(artifacts, "browser-file-viewer.png") });

  // A change on disk that the core announces is read again.
  server.state.files["src/main.rs"] = "fn main() {}\n// changed\n";
  server.emit({ version: 1, event: { type: "files_changed", workspace_id: "w1", paths: ["./src/main.rs"] } });
  await page.locator(".viewer .cm-content", { hasText: "// changed" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("a search result opens the viewer at its line", async () => {
  resetWorkspaces();
  const { page } = await openPage("/#/workspace/w1");
  await page.getByRole("tab", { name: "Search" }).click();
  await page.getByLabel("Search text").fill("greeting");
  await page.getByLabel("Search text").press("Enter");
  await page.getByText("2 matches").waitFor();
  assert.deepEqual(callsOf("search_files").at(-1).args, { workspaceId: "w1", query: "greeting" });
  await page.locator(".search-hit", { hasText: ":3" }).click();
  const marked = page.locator(".viewer .cm-marked-line");
  await marked.waitFor();
  assert.match(await marked.textContent(), /println!/);
  await page.screenshot({ path: join(artifacts, "browser-search.png") });
  await page.close();
});

test("an edit is previewed as a diff and applied against the hash it was read with", async () => {
  resetWorkspaces();
  const { page } = await openPage("/#/workspace/w1");
  await treeItem(page, "README.md").click();
  await page.locator(".viewer .cm-content", { hasText: "A desktop coding assistant." }).waitFor();
  const readHash = (await commandsReply(page, "README.md")).hash;
  await page.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("New text").fill("# tavlen\n\nA desktop coding assistant for Linux.\n");
  await page.getByRole("button", { name: "Review changes" }).click();
  const file = page.locator('.diff-file[data-path="README.md"]');
  await file.waitFor();
  assert.equal(await file.locator(".diff-count.add").textContent(), "+1");
  assert.equal(await file.locator(".cm-line.cm-diff-add").textContent(), "+A desktop coding assistant for Linux.");
  await page.screenshot({ path: join(artifacts, "browser-change-preview.png") });

  await page.getByRole("button", { name: "Apply" }).click();
  await page.locator(".viewer .cm-content", { hasText: "for Linux." }).waitFor();
  const applied = callsOf("apply_patch").at(-1).args;
  assert.deepEqual(applied, {
    workspaceId: "w1",
    changes: [{ path: "README.md", expected_hash: readHash, new_content: "# tavlen\n\nA desktop coding assistant for Linux.\n", byte_order_mark: false }],
  });

  await page.getByRole("status").getByText("Your changes were saved.").waitFor();

  // Refused when the file changed underneath: nothing is written, and the editor comes back
  // saying so, with the typed text kept against the new disk text on "Keep mine".
  await page.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("New text").fill("mine\n");
  await page.getByRole("button", { name: "Review changes" }).click();
  server.state.files["README.md"] = "theirs\n";
  await page.getByRole("button", { name: "Apply" }).click();
  const notice = page.getByRole("alert").filter({ hasText: "This file changed on disk since you started editing it." });
  await notice.waitFor();
  assert.equal(server.state.files["README.md"], "theirs\n");
  await notice.getByRole("button", { name: "Keep mine" }).click();
  assert.equal(await page.getByLabel("New text").textContent(), "mine");
  await page.getByRole("button", { name: "Review changes" }).click();
  assert.equal(await file.locator(".cm-line.cm-diff-del").textContent(), "-theirs");
  await page.getByRole("button", { name: "Apply" }).click();
  await page.locator(".viewer .cm-content", { hasText: "mine" }).waitFor();
  assert.equal(server.state.files["README.md"], "mine\n");
  await page.close();
});

test("the open workspaces can be closed, reopened from the recent list and removed", async () => {
  resetWorkspaces();
  const saved = [...server.state.workspaces];
  const { page } = await openPage("/#/workspace/w1");
  const open = page.getByRole("list", { name: "Open workspaces" });
  const recent = page.getByRole("list", { name: "Recent workspaces" });
  await open.getByRole("link", { name: "tavlen" }).waitFor();
  await recent.getByText("notes").waitFor();
  await page.screenshot({ path: join(artifacts, "browser-workspaces.png") });

  await open.getByRole("button", { name: "Close tavlen" }).click();
  await recent.getByText("tavlen").waitFor();
  await page.getByRole("heading", { name: "Open a project folder" }).waitFor();
  assert.deepEqual(callsOf("close_workspace").at(-1).args, { id: "w1" });

  // Closing the shown workspace shows another open one; the home page only when none is left.
  server.state.open = ["w1", "w2"];
  await page.goto(server.url + "/#/workspace/w1");
  await page.reload();
  await open.getByRole("link", { name: "notes" }).waitFor();
  await page.locator(".ws-head").getByRole("button", { name: "Close", exact: true }).click();
  await page.waitForFunction(() => location.hash === "#/workspace/w2");
  await page.getByRole("heading", { name: "notes" }).waitFor();
  await open.getByRole("button", { name: "Close notes" }).click();
  await page.getByRole("heading", { name: "Open a project folder" }).waitFor();

  // Reopened, a workspace comes back at its chats; its files are one click away.
  await recent.getByRole("button", { name: "notes", exact: true }).click();
  await open.getByRole("link", { name: "notes" }).waitFor();
  await page.waitForFunction(() => location.hash === "#/workspace/w2/chats");
  assert.deepEqual(callsOf("open_workspace").at(-1).args, { id: "w2" });
  await page.getByRole("navigation", { name: "Views of notes" }).getByRole("link", { name: "Files" }).click();
  await page.waitForFunction(() => location.hash === "#/workspace/w2");

  // Remove asks in the page's own dialog, themed, never the browser's; Escape and Cancel leave all as it was.
  await page.evaluate(() => {
    window.confirm = () => {
      throw new Error("window.confirm was called");
    };
  });
  const header = page.locator(".ws-head");
  const dialog = page.getByRole("dialog", { name: "Remove notes from Tavlen?" });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await header.getByRole("button", { name: "Remove", exact: true }).click();
    await dialog.getByText("Close only takes it out of the open workspaces").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
    await page.screenshot({ path: join(artifacts, `browser-remove-dialog-${theme}.png`) });
    const background = await dialog.evaluate((d) => getComputedStyle(d).backgroundColor);
    assert.equal(background, theme === "dark" ? "rgb(34, 38, 44)" : "rgb(255, 255, 255)");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }
  await header.getByRole("button", { name: "Remove", exact: true }).click();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(callsOf("remove_workspace").length, 0);
  await header.getByRole("button", { name: "Remove", exact: true }).click();
  await dialog.getByRole("button", { name: "Remove", exact: true }).click();
  await page.getByRole("heading", { name: "Open a project folder" }).waitFor();
  await open.getByText("No workspace open").waitFor();
  assert.deepEqual(callsOf("remove_workspace").at(-1).args, { id: "w2" });

  // Typing a path opens it; the picker exists only inside the window.
  assert.equal(await page.getByRole("button", { name: "Choose a folder…" }).count(), 0);
  await page.getByLabel("Folder path").first().fill("/home/ada/src/tavlen");
  await page.getByLabel("Folder path").first().press("Enter");
  await page.waitForFunction(() => location.hash === "#/workspace/w1");
  server.state.workspaces = saved;
  await page.close();
});

async function commandsReply(page, path) {
  return page.evaluate(
    (p) => fetch("/api/invoke/read_file", { method: "POST", headers: { "content-type": "application/json", "x-tavlen": "1" }, body: JSON.stringify({ workspaceId: "w1", path: p }) }).then((r) => r.json()).then((b) => b.ok),
    path,
  );
}
