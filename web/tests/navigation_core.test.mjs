// Getting around in Debian's Chromium against the real core and a scripted OpenAI-compatible server on
// 127.0.0.1: a workspace opens at its last chat, with its recent chats in the sidebar and its views in
// every one of them; the chat is driven by shortcuts alone (stop, approve, decline, new chat, switch,
// the list of keys); at 900x600 the sidebar and the chat list fold and the chat header keeps one line;
// a new task takes the workspace's approval and a finished card shows what the task did; and an
// axe-core audit of the chat, tasks, team and settings views finds nothing serious at either size.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/navigation_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { addScriptedProvider, coreEnv, openPage, screenshotsAtSizes, startCoreServer, startScripted, stopAll } from "./core_server.mjs";
import { launchChromium, seriousAuditFindings } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const skip = !invoke || !scripted;

const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const stream = (when, ...actions) => ({ when_body_contains: when, headers: { "Content-Type": "text/event-stream" }, framing: "chunked", actions });
const write = (text) => ({ write: text });
const say = (when, text) => stream(when, write(chunk({ content: text })), write(chunk({}, "stop")), write("data: [DONE]\n\n"));
const call = (when, id, name, args) =>
  stream(when, write(chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] })), write(chunk({}, "tool_calls")), write("data: [DONE]\n\n"));

const SUMMARY = "Wrote the tide table for the harbour.";
// Answers are chosen by what the request holds: a tool's result names its call, so the step after a
// call is listed before the call itself.
const script = {
  routes: [
    { method: "GET", path: "/v1/models", answers: [], default: { body: { object: "list", data: [{ id: "coder", object: "model", owned_by: "x", max_model_len: 32768 }] } } },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        say("call_tide", `${SUMMARY}\n\nIt lists high and low water for every day of the week.`),
        call("write the tide table", "call_tide", "write_file", { path: "tides.md", content: "# Tides\n" }),
        say("call_two", "Both are settled."),
        call("call_one", "call_two", "edit_file", { path: "notes.txt", old_text: "beta", new_text: "BETA" }),
        call("first approve then decline", "call_one", "write_file", { path: "moon.txt", content: "full\n" }),
        stream("keep talking", write(chunk({ content: "Talking on" })), { stall: true }),
        stream("talk more", write(chunk({ content: "Talking more" })), { stall: true }),
        say("hello harbour", "Hello from the harbour."),
        say("hello harbour", "Hello from the harbour."),
      ],
    },
  ],
};

let root;
let repo;
let model;
let server;
let browser;
let workspace;
let provider;
const started = {};

const ok = async (name, args) => {
  const reply = JSON.parse(await server.call(name, args));
  assert.ok("ok" in reply, `${name}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
const newChat = (title, extra = {}) =>
  ok("create_session", { workspaceId: workspace.id, providerId: provider.id, modelId: "coder", mode: "chat", access: "agent", skills: [], ...extra }).then(async (chat) => {
    const renamed = await ok("rename_session", { sessionId: chat.id, title });
    return renamed;
  });
const chatsHash = (chat = null) => `#/workspace/${encodeURIComponent(workspace.id)}/chats${chat ? `/${chat}` : ""}`;

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-navigation-"));
  started.root = root;
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  let port;
  [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  started.model = model;
  repo = join(root, "harbour");
  mkdirSync(repo);
  writeFileSync(join(repo, "notes.txt"), "alpha\nbeta\n");
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, coreEnv(root));
  started.server = server;
  provider = await addScriptedProvider(server, port, "Scripted");
  workspace = await ok("open_workspace_path", { path: repo });
  browser = await launchChromium(join(root, "profile"));
  started.browser = browser;
  mkdirSync(artifacts, { recursive: true });
});

after(() => stopAll(started));

test("a workspace opens at its last chat, lists its recent chats, and keeps its views one click away", { skip }, async () => {
  const older = await newChat("Charting the bay");
  const newer = await newChat("Mooring lines");
  await ok("send_message", { sessionId: newer.id, content: "hello harbour" });
  const { page, problems } = await openPage(browser);

  // Without a chat opened here before, the newest one is opened.
  await page.goto(`${server.url}/${chatsHash()}`);
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(newer.id));
  await page.getByRole("log", { name: "Messages" }).getByText("Hello from the harbour.").waitFor({ timeout: 30000 });

  // Beside the chats view's own list the sidebar does not list the chats again; in the workspace's
  // other views it lists the recent ones, and the older one is opened from there.
  const recent = page.getByRole("list", { name: "Recent chats of harbour" });
  assert.equal(await recent.count(), 0);
  await page.getByRole("navigation", { name: "Views of harbour" }).getByRole("link", { name: "Files", exact: true }).click();
  await recent.getByRole("link", { name: "Charting the bay" }).waitFor();
  assert.deepEqual(await recent.getByRole("link").allInnerTexts(), ["Mooring lines", "Charting the bay"]);
  await recent.getByRole("link", { name: "Charting the bay" }).click();
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(older.id));

  // Every view of the workspace has the same row of its views, the chats view included.
  const views = page.getByRole("navigation", { name: "Views of harbour" });
  for (const [name, hash] of [
    ["Git", `#/workspace/${encodeURIComponent(workspace.id)}/git`],
    ["GitHub", `#/workspace/${encodeURIComponent(workspace.id)}/github`],
    ["Tasks", `#/tasks/${encodeURIComponent(workspace.id)}`],
    ["Files", `#/workspace/${encodeURIComponent(workspace.id)}`],
  ]) {
    await views.getByRole("link", { name, exact: true }).click();
    await page.waitForFunction((h) => location.hash === h, hash);
    assert.equal(await views.getByRole("link", { name, exact: true }).getAttribute("aria-current"), "page");
    for (const other of ["Chats", "Files", "Git", "GitHub", "Tasks"]) await views.getByRole("link", { name: other, exact: true }).waitFor();
  }

  // Back to the workspace from the sidebar: the chat opened last, not the files.
  await page.getByRole("navigation", { name: "Workspaces" }).getByRole("link", { name: /^harbour/ }).click();
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(older.id));
  await page.getByRole("heading", { name: "Charting the bay" }).waitFor();

  await page.getByRole("complementary", { name: "Chats" }).getByRole("link", { name: /^Mooring lines/ }).click();
  await page.getByRole("log", { name: "Messages" }).getByText("Hello from the harbour.").waitFor();
  await screenshotsAtSizes(page, artifacts, "browser-chat", () => page.getByLabel("Message to the model").waitFor());

  // At 900x600 the chat keeps its room: the sidebar folds to a rail, the chat list behind its button,
  // the header is one line with the pickers behind the settings button.
  await page.setViewportSize({ width: 900, height: 600 });
  await page.getByRole("button", { name: "Menu" }).waitFor();
  assert.equal(await page.getByRole("navigation", { name: "Workspaces" }).count(), 0);
  assert.equal(await page.getByRole("complementary", { name: "Chats" }).isVisible(), false);
  const head = await page.locator(".chat-head").boundingBox();
  assert.ok(head.height < 56, `the chat header is ${head.height} px high`);
  const log = await page.getByRole("log", { name: "Messages" }).boundingBox();
  assert.ok(log.height >= 300, `the messages keep ${log.height} px`);
  await page.getByRole("button", { name: "Chat list" }).click();
  await page.getByRole("complementary", { name: "Chats" }).getByRole("link", { name: /Charting the bay/ }).click();
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(older.id));
  assert.equal(await page.getByRole("complementary", { name: "Chats" }).isVisible(), false);
  const settings = page.getByRole("button", { name: /coder · Agent/ });
  await settings.click();
  await page.getByRole("group", { name: "Chat settings" }).getByRole("combobox", { name: "Approval" }).waitFor();
  await page.screenshot({ path: join(artifacts, "browser-chat-settings-900x600-light.png") });
  await page.keyboard.press("Escape");
  await page.getByRole("group", { name: "Chat settings" }).waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("chat-settings-button")), true);
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("navigation", { name: "Workspaces" }).getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  assert.equal(await page.getByRole("navigation", { name: "Workspaces" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the chat is driven from the keyboard: stop, approve, decline, a new chat, switching, the list of keys", { skip }, async () => {
  const first = await newChat("Keys one");
  const second = await newChat("Keys two", { access: "agent" });
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/${chatsHash(second.id)}`);
  const box = page.getByLabel("Message to the model");
  await box.waitFor();
  const log = page.getByRole("log", { name: "Messages" });

  // Escape stops a streaming reply, from the message box too.
  await box.fill("keep talking");
  await box.press("Enter");
  await log.getByText("Talking on").waitFor({ timeout: 30000 });
  await page.keyboard.press("Escape");
  await log.getByRole("article", { name: "Reply" }).last().getByText("Stopped").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Send" }).waitFor();

  // Ctrl+C in the message box with nothing selected stops it too; with text selected it copies.
  await box.fill("talk more");
  await box.press("Enter");
  await log.getByText("Talking more").waitFor({ timeout: 30000 });
  await box.fill("draft");
  await box.selectText();
  await box.press("Control+c");
  assert.equal(await page.getByRole("button", { name: "Stop" }).isVisible(), true);
  await box.fill("");
  await box.press("Control+c");
  await log.getByRole("article", { name: "Reply" }).last().getByText("Stopped").waitFor({ timeout: 30000 });

  // Alt+A approves the waiting action, Alt+D declines the next.
  writeFileSync(join(repo, "notes.txt"), "alpha\nbeta\n");
  await box.fill("first approve then decline");
  await box.press("Enter");
  await page.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "moon.txt" }).waitFor({ timeout: 30000 });
  await page.keyboard.press("Alt+a");
  await page.locator('.chat-action[data-status="done"]', { hasText: "moon.txt" }).waitFor({ timeout: 30000 });
  assert.equal(readFileSync(join(repo, "moon.txt"), "utf8"), "full\n");
  await page.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "notes.txt" }).waitFor({ timeout: 30000 });
  await box.focus();
  await page.keyboard.press("Alt+d");
  await page.locator('.chat-action[data-status="denied"]', { hasText: "notes.txt" }).waitFor({ timeout: 30000 });
  await log.getByText("Both are settled.").waitFor({ timeout: 30000 });
  assert.equal(readFileSync(join(repo, "notes.txt"), "utf8"), "alpha\nbeta\n");

  // Alt+Down and Alt+Up walk the chat list (newest first); Alt+N opens a new chat's form.
  await page.keyboard.press("Alt+ArrowDown");
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(first.id));
  await page.keyboard.press("Alt+ArrowUp");
  await page.waitForFunction((hash) => location.hash === hash, chatsHash(second.id));
  await page.keyboard.press("Alt+n");
  await page.getByRole("form", { name: "New chat" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("form", { name: "New chat" }).waitFor({ state: "detached" });

  // F1 lists every key in one place, from the message box as well; ? does outside a text field.
  const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await box.focus();
  await page.keyboard.press("F1");
  await help.waitFor();
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });
  await box.press("?");
  assert.equal(await box.inputValue(), "?");
  await box.fill("");
  await page.getByRole("button", { name: "New chat" }).focus();
  await page.keyboard.press("?");
  await help.waitFor();
  const listed = await help.locator("kbd").allInnerTexts();
  for (const key of ["Escape", "Ctrl+C", "Alt+A", "Alt+D", "Alt+N", "F5", "Ctrl+,"]) assert.ok(listed.some((k) => k.includes(key)), `${key} is listed`);
  await screenshotsAtSizes(page, artifacts, "browser-keys-help", () => help.waitFor());
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });

  // Every control of the page is reached with Tab alone, the chat list's entries and the views' row too.
  const reached = new Set();
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press("Tab");
    reached.add(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim()));
  }
  for (const name of ["Keys one", "New chat", "Git", "Tasks", "Message to the model"]) assert.ok([...reached].some((r) => r?.includes(name)), `${name} is reached`);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a new task takes the workspace's approval, a finished card shows what the task did, all columns in view", { skip }, async () => {
  const chat = await newChat("Approving edits");
  await ok("set_session_approval", { sessionId: chat.id, approval: "accept_edits" });
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/tasks/${encodeURIComponent(workspace.id)}`);
  await page.getByRole("button", { name: "New task" }).click();
  const form = page.getByRole("form", { name: "New task" });
  await page.waitForFunction(() => document.querySelector('form[aria-label="New task"] select[aria-label="Approval"]')?.value === "accept_edits");
  await form.getByRole("button", { name: "Cancel" }).click();

  await ok("create_task", {
    input: { workspace_id: workspace.id, title: "Tide table", prompt: "write the tide table", provider_id: provider.id, model_id: "coder", access: "edit", approval: "auto", priority: 50, depends_on: [], draft: false },
  });
  await ok("create_task", {
    input: { workspace_id: workspace.id, title: "Later", prompt: "later", provider_id: provider.id, model_id: "coder", access: "edit", approval: "auto", priority: 50, depends_on: [], draft: true },
  });
  const finished = page.getByRole("region", { name: "Finished" }).getByRole("article", { name: "Tide table" });
  await finished.getByText(SUMMARY).waitFor({ timeout: 30000 });
  assert.equal(await finished.getByRole("list", { name: "Changed files" }).innerText(), "tides.md");
  assert.equal(await finished.getByRole("button", { name: "Move up" }).count(), 0);
  assert.equal(await finished.getByLabel("Priority").count(), 0);
  // An unfinished card keeps its ordering controls.
  await page.getByRole("article", { name: "Later" }).getByRole("button", { name: "Move up" }).waitFor();

  await screenshotsAtSizes(page, artifacts, "browser-tasks", () => finished.waitFor());
  // At 900x600 the Finished column is in the page's width; the board grows downwards instead.
  await page.setViewportSize({ width: 900, height: 600 });
  const column = await page.getByRole("region", { name: "Finished" }).boundingBox();
  assert.ok(column.x >= 0 && column.x + column.width <= 900, `the Finished column spans ${column.x}..${column.x + column.width}`);
  assert.equal(await page.evaluate(() => document.querySelector(".main").scrollWidth <= document.querySelector(".main").clientWidth), true);
  assert.deepEqual(problems, []);
  await page.close();
});

test("an axe-core audit of the chat, tasks, team and settings views finds nothing serious at either size", { skip }, async () => {
  const chat = await newChat("Audited");
  await ok("send_message", { sessionId: chat.id, content: "hello harbour" });
  const { page, problems } = await openPage(browser);
  const views = [
    [chatsHash(chat.id), () => page.getByRole("log", { name: "Messages" }).getByText("Hello from the harbour.").waitFor({ timeout: 30000 })],
    [`#/tasks/${encodeURIComponent(workspace.id)}`, () => page.getByRole("button", { name: "New task" }).waitFor()],
    ["#/team", () => page.getByRole("heading", { name: "Team", exact: true }).waitFor()],
    ["#/settings", () => page.getByTestId("about").waitFor()],
  ];
  const found = [];
  for (const [hash, ready] of views) {
    await page.goto(`${server.url}/${hash}`);
    for (const [width, height] of [
      [1280, 820],
      [900, 600],
    ]) {
      await page.setViewportSize({ width, height });
      await ready();
      for (const f of await seriousAuditFindings(page)) found.push(`${hash} at ${width}x${height}: ${f}`);
    }
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
  await page.close();
});
