// Starting work without stumbling, in Debian's Chromium against the real core (tavlen-invoke) and a
// scripted OpenAI-compatible server on 127.0.0.1, the only model server: New chat starts on that
// server, and then on the model the workspace used last, with Create taking Enter; a chat's command and
// commit cards say their result line once; the task form names the access levels as chats do, says what
// its approval means for a run nobody watches, closes its branch suggestions before itself on Escape and
// keeps what was typed; and a task's chat is marked in the chat list, with a link back to its card.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/new_work_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, screenshotsAtSizes, startLab, stopAll } from "./core_server.mjs";
import { labScript, text, toolCalls } from "./model_stream.mjs";
import { launchChromium, lowContrastButtons, seriousAuditFindings } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const skip = !invoke || !scripted;

// The chat edits the notes, counts their lines and commits them; the task tidies them up.
const script = labScript(
  ["coder", "writer"],
  [
    toolCalls("Count the notes", [["e1", "edit_file", { path: "notes.txt", old_text: "beta", new_text: "BETA" }]]),
    toolCalls("Count the notes", [["r1", "run_command", { program: "wc", args: ["-l", "notes.txt"] }]]),
    toolCalls("Count the notes", [["g1", "git_commit", { message: "Capitalise beta", paths: ["notes.txt"] }]]),
    text("Count the notes", "Counted and committed."),
    text("Tidy up", "Tidied."),
    text("Sum up", "Summed up."),
  ],
);

const started = {};
let lab;

before(async () => {
  if (skip) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-new-work-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  const git = (...args) => execFileSync("git", ["-C", repo, ...args]);
  git("init", "-q", "-b", "main");
  git("config", "user.name", "Tester");
  git("config", "user.email", "tester@example.com");
  writeFileSync(join(repo, "notes.txt"), "alpha\nbeta\n");
  git("add", ".");
  git("commit", "-qm", "start");
  for (const branch of ["feature-login", "fix-typo"]) git("branch", branch);
  lab = await startLab(started, { dist, invoke, scripted, root: started.root, script, repo });
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim());
const chatsUrl = () => `${started.server.url}/#/workspace/${encodeURIComponent(lab.workspace.id)}/chats`;

test("New chat starts on the only server and then on the model the workspace used last, with Create taking Enter", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(chatsUrl());
  await page.getByRole("button", { name: "New chat" }).click();
  const form = page.getByRole("form", { name: "New chat" });
  const server = form.getByLabel("Model server");
  const model = form.getByLabel("Model", { exact: true });
  // One server is nothing to choose; of its two models the user picks one.
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Model", null, { timeout: 30000 });
  assert.equal(await server.inputValue(), lab.providerId);
  assert.equal(await model.inputValue(), "");
  await model.selectOption("writer");
  await form.getByRole("button", { name: "Create chat" }).click();
  await form.waitFor({ state: "detached" });
  await page.getByLabel("Message to the model").waitFor();

  // Alt+N: the server and model of that chat are chosen and Create has the keyboard.
  await page.keyboard.press("Alt+N");
  await form.waitFor();
  await page.waitForFunction((id) => document.querySelector('select[aria-label="Model server"]')?.value === id, lab.providerId);
  assert.equal(await model.inputValue(), "writer");
  assert.equal(await focusedName(page), "Create chat");
  await page.keyboard.press("Enter");
  await form.waitFor({ state: "detached" });

  // The chat used last leads, not the first one: a newer chat on coder makes coder the choice.
  await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId: "coder", mode: "chat", access: "agent", skills: [] });
  await page.reload();
  await page.getByRole("button", { name: "New chat" }).click();
  // The form chooses once the server has listed its models.
  await page.waitForFunction(() => document.querySelector('select[aria-label="Model"]')?.value === "coder", null, { timeout: 30000 });
  assert.equal(await model.inputValue(), "coder");
  assert.equal(await focusedName(page), "Create chat");
  await screenshotsAtSizes(page, artifacts, "stumbles-new-chat", () => form.waitFor());
  assert.deepEqual(await lowContrastButtons(page), []);
  await form.getByRole("button", { name: "Cancel" }).click();
  const chats = await lab.ok("list_sessions", { workspaceId: lab.workspace.id });
  assert.deepEqual(chats.map((c) => c.model_id), ["coder", "writer", "writer"]);
  assert.deepEqual(problems, []);
  await page.close();
});

const tasksUrl = () => `${started.server.url}/#/tasks/${encodeURIComponent(lab.workspace.id)}`;

const newChat = () => lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId: "coder", mode: "chat", access: "agent", skills: [] });

test("the task form says in one line what its approval means for a run nobody watches", { skip }, async () => {
  // The workspace's latest chat asks every time, as a new chat does.
  await newChat();
  const { page, problems } = await openPage(started.browser);
  await page.goto(tasksUrl());
  await page.getByRole("button", { name: "New task" }).click();
  const form = page.getByRole("form", { name: "New task" });
  const access = form.getByLabel("Access");
  const approval = form.getByLabel("Approval");
  const line = form.locator(".task-unattended");
  // The workspace's chats ask every time, and a task taking that over is told what it means.
  await page.waitForFunction(() => document.querySelector('select[aria-label="Approval"]')?.value === "manual");
  assert.equal(await access.inputValue(), "edit");
  assert.equal(await line.innerText(), "This task will wait for you at every edit: open its chat to approve each one.");
  for (const [level, policy, said] of [
    ["agent", "manual", /^This task will wait for you at every edit, command and commit/],
    ["agent", "accept_edits", /makes its edits by itself, and will wait for you at every command and commit\.$/],
    ["edit", "accept_edits", /makes its edits by itself and runs to its end without waiting for you\.$/],
    ["agent", "auto", /runs harmless commands by itself; it will wait for you at other commands and at commits\.$/],
    ["agent", "plan", /only reads and writes a plan/],
    ["agent", "bypass", /runs every step by itself without asking you, unless a step reaches outside the project folder\.$/],
    ["ask", "manual", /only reads, so it runs to its end without waiting for you\.$/],
  ]) {
    await access.selectOption(level);
    await approval.selectOption(policy);
    assert.match(await line.innerText(), said, `${level} with ${policy}`);
  }
  await screenshotsAtSizes(page, artifacts, "stumbles-task-form", () => form.waitFor());
  assert.deepEqual(await seriousAuditFindings(page), []);
  // Nothing typed, nothing kept: closed and opened again, the form starts afresh.
  await form.getByLabel("Workspace").focus();
  await page.keyboard.press("Escape");
  await form.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "New task" }).click();
  await form.getByLabel("Approval").waitFor();
  assert.equal(await form.getByRole("note").filter({ hasText: "the task you were writing" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Escape in the task form closes the branch suggestions before the form, and the form keeps what was typed", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(tasksUrl());
  const open = page.getByRole("button", { name: "New task" });
  await open.click();
  const form = page.getByRole("form", { name: "New task" });
  const approval = form.getByLabel("Approval");
  await form.getByLabel("Access").selectOption("edit");
  await approval.selectOption("accept_edits");
  await form.getByLabel("Title").fill("Tidy the notes");
  await form.getByLabel("Prompt").fill("Tidy up the notes file.");
  const branch = form.getByRole("combobox", { name: "Branch" });
  const suggestions = form.getByRole("listbox", { name: "Suggestions for Branch" });
  await branch.click();
  await branch.pressSequentially("fe");
  await suggestions.getByRole("option").first().waitFor();
  assert.deepEqual(await suggestions.getByRole("option").allInnerTexts(), ["feature-login"]);
  await screenshotsAtSizes(page, artifacts, "stumbles-task-branches", () => branch.focus());
  // The first Escape closes the list, the second the form.
  await page.keyboard.press("Escape");
  await suggestions.waitFor({ state: "hidden" });
  assert.equal(await form.isVisible(), true);
  assert.equal(await branch.inputValue(), "fe");
  await page.keyboard.press("Escape");
  await form.waitFor({ state: "detached" });
  // The keyboard is back on the button, which opens the form with what was typed.
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "New task");
  await page.keyboard.press("Enter");
  assert.equal(await form.getByLabel("Title").inputValue(), "Tidy the notes");
  assert.equal(await form.getByLabel("Prompt").inputValue(), "Tidy up the notes file.");
  assert.equal(await branch.inputValue(), "fe");
  assert.equal(await approval.inputValue(), "accept_edits");
  await form.getByRole("note").filter({ hasText: "the task you were writing" }).waitFor();
  // The arrows and Enter pick from the list; sent, the draft is gone.
  await branch.focus();
  await suggestions.getByRole("option", { name: "feature-login" }).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await branch.inputValue(), "feature-login");
  await form.getByLabel("Model server").selectOption({ label: "Lab" });
  await form.getByLabel("Model", { exact: true }).selectOption("coder");
  await form.getByRole("button", { name: "Queue", exact: true }).click();
  await form.waitFor({ state: "detached" });
  const stored = (await lab.ok("list_tasks", {})).find((t) => t.title === "Tidy the notes");
  assert.deepEqual([stored.prompt, stored.branch, stored.approval], ["Tidy up the notes file.", "feature-login", "accept_edits"]);
  await open.click();
  assert.equal(await form.getByLabel("Prompt").inputValue(), "");
  await page.keyboard.press("Escape");
  await form.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("tasks name the access levels as chats do, in the form and on the cards", { skip }, async () => {
  const names = ["No tools", "Read only", "Read and edit", "Agent (edit and run)"];
  const draft = (title, access) =>
    lab.ok("create_task", {
      input: { workspace_id: lab.workspace.id, title, prompt: title, provider_id: lab.providerId, model_id: "coder", access, approval: "auto", priority: 50, depends_on: [], draft: true },
    });
  await draft("Only looking", "ask");
  await draft("Changing things", "agent");
  const { page, problems } = await openPage(started.browser);
  // The chat's own picker is where the names come from.
  const chat = await newChat();
  await page.goto(`${chatsUrl()}/${chat.id}`);
  const tools = page.getByRole("combobox", { name: "Tools", includeHidden: true });
  await tools.waitFor({ state: "attached" });
  assert.deepEqual(await tools.locator("option").allTextContents(), names);

  await page.goto(tasksUrl());
  await page.getByRole("button", { name: "New task" }).click();
  const form = page.getByRole("form", { name: "New task" });
  assert.deepEqual(await form.getByLabel("Access").locator("option").allInnerTexts(), names.slice(1));
  for (const [title, name] of [
    ["Only looking", "Read only"],
    ["Changing things", "Agent (edit and run)"],
  ]) {
    const meta = page.getByRole("article", { name: title }).locator(".task-meta");
    await meta.waitFor();
    assert.deepEqual((await meta.locator("span").allInnerTexts()).slice(1, 3), [name, "Automatic"]);
  }
  await page.keyboard.press("Escape");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a task's chat is marked in the chat list and leads back to the task's card", { skip }, async () => {
  const input = {
    workspace_id: lab.workspace.id,
    title: "Sum up the notes",
    prompt: "Sum up the notes file.",
    provider_id: lab.providerId,
    model_id: "coder",
    access: "ask",
    approval: "manual",
    priority: 50,
    depends_on: [],
    draft: false,
  };
  let task = await lab.ok("create_task", { input });
  for (let i = 0; i < 150 && task?.status !== "completed"; i++) {
    await new Promise((r) => setTimeout(r, 200));
    task = (await lab.ok("list_tasks", {})).find((t) => t.id === task.id);
  }
  assert.equal(task?.status, "completed", JSON.stringify(task));
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${chatsUrl()}/${task.session_id}`);
  const list = page.getByRole("complementary", { name: "Chats" });
  const item = list.getByRole("link", { name: /Sum up/ });
  await item.getByText("Task", { exact: true }).waitFor({ timeout: 30000 });
  // The chats that are no task's carry no mark.
  assert.ok((await list.getByRole("link", { name: /^New chat/ }).count()) >= 3);
  assert.equal(await list.getByRole("link", { name: /^New chat/ }).locator(".chat-item-task").count(), 0);
  const back = page.getByRole("link", { name: "Task: Sum up the notes" });
  await screenshotsAtSizes(page, artifacts, "stumbles-task-chat", () => page.locator(".chat-head").waitFor());
  assert.deepEqual(await seriousAuditFindings(page), []);
  await back.click();
  await page.waitForFunction(
    (id) => location.hash.endsWith(`/${id}`) && document.activeElement?.getAttribute("data-task") === id,
    task.id,
  );
  await page.getByRole("article", { name: "Sum up the notes" }).getByText("Completed").waitFor();
  await screenshotsAtSizes(page, artifacts, "stumbles-task-board", () => page.getByRole("article", { name: "Sum up the notes" }).waitFor());
  assert.deepEqual(problems, []);
  await page.close();
});

test("a command's card and a commit's card say their result line once", { skip }, async () => {
  const chat = await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId: "coder", mode: "chat", access: "agent", skills: [] });
  await lab.ok("set_session_approval", { sessionId: chat.id, approval: "bypass" });
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${chatsUrl()}/${chat.id}`);
  const box = page.getByLabel("Message to the model");
  await box.fill("Count the notes and commit them.");
  await box.press("Enter");
  const log = page.getByRole("log", { name: "Messages" });
  await log.getByText("Counted and committed.").waitFor({ timeout: 30000 });
  const command = page.locator('.chat-action[data-status="done"]', { has: page.locator(".chat-command") });
  await command.getByLabel(/^Output of/).waitFor();
  assert.match(await command.locator(".chat-action-result").innerText(), /^exit code 0 in /);
  const output = await command.getByLabel(/^Output of/).innerText();
  assert.doesNotMatch(output, /exit code/);
  assert.match(output, /2 notes\.txt/);
  const commit = page.locator(".chat-action", { has: page.locator(".chat-commit-message") });
  assert.equal((await commit.innerText()).match(/Committed [0-9a-f]+ "Capitalise beta"/g)?.length, 1);
  // The settings button keeps a space on both sides of its dot.
  assert.equal(await page.locator(".chat-settings-button").evaluate((b) => b.textContent), "coder · Agent (edit and run)");
  await screenshotsAtSizes(page, artifacts, "stumbles-chat-cards", () => log.getByText("Counted and committed.").scrollIntoViewIfNeeded());
  assert.deepEqual(problems, []);
  await page.close();
});
