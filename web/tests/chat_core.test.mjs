// The chat view in Debian's Chromium against the real core (tavlen-invoke) and a scripted
// OpenAI-compatible server on 127.0.0.1: a chat is created from the view, a message sent there
// is answered through a tool call, the streamed reply is drawn from Markdown and its tool card shown
// as text (the raw markup in them runs nothing), and Stop ends a reply that hangs.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/chat_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { addScriptedProvider, startCoreServer, startScripted, stopScripted, coreEnv, openPage, stopAll } from "./core_server.mjs";
import { launchChromium, seriousAuditFindings } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

// Markup a model or a file could hold; shown as text it changes nothing on the page.
const IMG = "<img src=x onerror=alert(1)>";
const SCRIPT = "<script>window.__ran = true</script>";
const FILE = `${IMG}.txt`;

// Lines of a long answer, with runs of empty lines and a web address on each, to be shown as the
// same lines however the answer was cut while it streamed.
const LONG = Array.from({ length: 120 }, (_, i) => `\nLine ${i}: see https://example.com/notes/${i} for more.${"\n".repeat(i % 4)}`).join("");
const MARKED = "\n\n## Counting\n\n```sh\nwc -l <b>notes.txt</b>\n\n# not a heading\n```\n";
const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const stream = (...actions) => ({ headers: { "Content-Type": "text/event-stream" }, framing: "chunked", actions });
const write = (text) => ({ write: text });
const call = (id, name, args) =>
  stream(
    write(chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] })),
    write(chunk({}, "tool_calls")),
    write("data: [DONE]\n\n"),
  );

const script = {
  routes: [
    {
      method: "GET",
      path: "/v1/models",
      answers: [],
      default: { body: { object: "list", data: [{ id: "coder", object: "model", owned_by: "x", max_model_len: 32768 }] } },
    },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        // The first step thinks, says a word and reads the file.
        stream(
          write(chunk({ reasoning_content: "The user wants the file read." })),
          write(chunk({ content: "Reading it." })),
          write(chunk({ tool_calls: [{ index: 0, id: "c1", type: "function", function: { name: "workspace_read", arguments: JSON.stringify({ path: FILE }) } }] })),
          write(chunk({}, "tool_calls")),
          write("data: [DONE]\n\n"),
        ),
        // The second answers in pieces, markup included, and long enough to be drawn in stretches.
        stream(
          write(chunk({ content: `It holds ${IMG}` })),
          write(chunk({ content: ` and ${SCRIPT}.` })),
          ...LONG.match(/[^]{1,1000}/g).map((piece) => write(chunk({ content: piece }))),
          // Markdown whose pieces arrive cut mid-block: the heading and the fence still draw whole.
          ...MARKED.match(/[^]{1,7}/g).map((piece) => write(chunk({ content: piece }))),
          write(chunk({ content: "\nThat is all." })),
          write(chunk({}, "stop")),
          write("data: [DONE]\n\n"),
        ),
        // The next message's reply says one word and then hangs until it is stopped.
        stream(write(chunk({ content: "Thinking it over" })), { stall: true }),
      ],
    },
  ],
};

// Another chat, on a server of its own so neither test depends on how far the other got: it edits a
// file, asks to run a command, and ends.
const editScript = {
  routes: [
    script.routes[0],
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        call("e1", "edit_file", { path: "notes.txt", old_text: "beta", new_text: "BETA" }),
        call("r1", "run_command", { program: "wc", args: ["-l", "notes.txt"] }),
        stream(write(chunk({ content: "Done" })), write(chunk({ content: "." })), write(chunk({}, "stop")), write("data: [DONE]\n\n")),
      ],
    },
  ],
};

// A third chat, on its own server, driven from the keyboard: the same edit and command.
const keyboardScript = { routes: [script.routes[0], { ...editScript.routes[1], answers: editScript.routes[1].answers.slice() }] };

let root;
let model;
let port;
let editModel;
let editPort;
let server;
let browser;
let workspace;
let repo;
let editProviderId;
let keysModel;
let keysProviderId;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-chat-view-"));
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  writeFileSync(join(root, "edit-script.json"), JSON.stringify(editScript));
  [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  [editModel, editPort] = await startScripted(scripted, [join(root, "edit-script.json")]);
  writeFileSync(join(root, "keys-script.json"), JSON.stringify(keyboardScript));
  let keysPort;
  [keysModel, keysPort] = await startScripted(scripted, [join(root, "keys-script.json")]);
  repo = join(root, "project");
  mkdirSync(repo);
  writeFileSync(join(repo, FILE), `${SCRIPT}\n${IMG}\n`);
  writeFileSync(join(repo, "notes.txt"), "alpha\nbeta\n");
  const data = join(root, "data");
  mkdirSync(data);
  const env = coreEnv(root);
  server = await startCoreServer(dist, invoke, data, env);
  const provider = JSON.parse(
    await server.call("create_provider", { input: { name: "Scripted", kind: "open_ai_compatible", base_url: `http://127.0.0.1:${port}/v1`, allow_public: false } }),
  );
  assert.ok(provider.ok, JSON.stringify(provider));
  editProviderId = (await addScriptedProvider(server, editPort, "Scripted edits")).id;
  // A server that is not there: its model list fails.
  await addScriptedProvider(server, 1, "Nowhere");
  keysProviderId = (await addScriptedProvider(server, keysPort, "Scripted keys")).id;
  const opened = JSON.parse(await server.call("open_workspace_path", { path: repo }));
  assert.ok(opened.ok, JSON.stringify(opened));
  workspace = opened.ok;
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  if (editModel) await stopScripted(editModel);
  if (keysModel) await stopScripted(keysModel);
  await stopAll({ browser, server, model, root });
});

test("a chat made in the view answers a message through a tool, shows markup as text, and Stop ends a hanging reply", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  page.on("dialog", (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  await page.goto(`${server.url}/#/workspace/${encodeURIComponent(workspace.id)}`);
  await page.getByRole("link", { name: "Chats" }).click();
  await page.getByRole("button", { name: "New chat" }).click();
  const form = page.getByRole("form", { name: "New chat" });
  // A server whose model list fails says so, and the model box stops saying it is loading.
  await form.getByLabel("Model server").selectOption({ label: "Nowhere" });
  await form.getByRole("alert").waitFor({ timeout: 30000 });
  assert.equal(await form.getByLabel("Model", { exact: true }).inputValue(), "");
  assert.doesNotMatch(await form.getByLabel("Model", { exact: true }).innerText(), /Loading/);
  await form.getByLabel("Model server").selectOption({ label: "Scripted" });
  await form.getByLabel("Model", { exact: true }).selectOption("coder");
  assert.equal(await form.getByLabel("Tools").inputValue(), "agent");
  await form.getByRole("button", { name: "Create chat" }).click();
  // The form leaves once the core has made the chat.
  await form.waitFor({ state: "detached" });

  const chats = JSON.parse(await server.call("list_sessions", { workspaceId: workspace.id })).ok;
  assert.equal(chats.length, 1);
  assert.equal(chats[0].model_id, "coder");
  const log = page.getByRole("log", { name: "Messages" });
  await page.getByRole("heading", { name: "New chat" }).waitFor();

  const box = page.getByLabel("Message to the model");
  await box.fill("What is in the file?");
  await box.press("Enter");
  await log.getByRole("article", { name: "Your message" }).getByText("What is in the file?").waitFor();
  // The list follows the title the first message gave the chat.
  await page.getByRole("complementary", { name: "Chats" }).getByRole("listitem").getByText("What is in the file?").waitFor();
  // So does the sidebar's list of the workspace's recent chats, where the chats view does not show its
  // own list beside it.
  await page.setViewportSize({ width: 1050, height: 820 });
  await page.getByRole("navigation", { name: "Workspaces" }).getByRole("link", { name: "What is in the file?" }).waitFor();
  await page.setViewportSize({ width: 1280, height: 820 });
  assert.equal(await page.getByRole("list", { name: /^Recent chats of/ }).count(), 0);

  const replies = log.getByRole("article", { name: "Reply" });
  await replies.first().locator("summary").getByText("Reasoning").waitFor({ timeout: 30000 });
  await replies.first().getByText("Reading it.").waitFor();
  const card = replies.first().locator(".chat-action");
  await card.locator('[data-status="done"], .chat-action-status.done').first().waitFor({ timeout: 30000 });
  assert.match(await card.innerText(), /\(2 lines\)/);
  await replies.nth(1).getByText("That is all.").waitFor({ timeout: 30000 });
  // Markdown draws the answer: a reader sees its lines in order, however blocks space them.
  const lines = (text) => text.split("\n").filter((line) => line.trim() !== "");
  const answer = replies.nth(1).locator(".chat-answer");
  const read = [...lines(`It holds ${IMG} and ${SCRIPT}.${LONG}`), "Counting", "wc -l <b>notes.txt</b>", "# not a heading", "That is all."];
  assert.deepEqual(lines(await answer.innerText()), read);
  assert.equal(await answer.locator("h2").innerText(), "Counting");
  assert.equal(await answer.locator("pre code").innerText(), "wc -l <b>notes.txt</b>\n\n# not a heading");
  assert.equal(await answer.locator("h1, b, img, script").count(), 0);
  assert.ok((await answer.locator(".chat-text-piece").count()) > 2);
  assert.equal(await answer.locator("a").count(), 120);
  await page.getByRole("button", { name: "Send" }).waitFor();

  // A reply that hangs: the composer queues meanwhile, and Stop ends the reply as stopped.
  await box.fill("And then?");
  await box.press("Enter");
  await replies.nth(2).getByText("Thinking it over").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Queue" }).waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-chat-streaming.png"), fullPage: true });
  await page.getByRole("button", { name: "Stop" }).click();
  await replies.nth(2).getByText("Stopped").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Send" }).waitFor();
  // Stop left with the reply; the keyboard is back in the message box.
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message to the model");

  // Nothing of the markup became an element or ran.
  assert.equal(await log.locator("img, script").count(), 0);
  assert.equal(await page.evaluate(() => window.__ran ?? null), null);
  const stored = execFileSync("sqlite3", [join(root, "data", "tavlen.sqlite"), `SELECT role, status FROM chat_messages WHERE session_id = '${chats[0].id}' ORDER BY rowid`]);
  assert.equal(String(stored), "user|complete\nassistant|complete\nassistant|complete\nuser|complete\nassistant|cancelled\n");
  await page.screenshot({ path: join(artifacts, "browser-chat-stopped.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test("an edit waits on its card with its diff until Approve, a declined command never runs, and the chat reads back the same", { skip: !invoke || !scripted }, async () => {
  const created = JSON.parse(
    await server.call("create_session", { workspaceId: workspace.id, providerId: editProviderId, modelId: "coder", mode: "chat", access: "agent", skills: [] }),
  ).ok;
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${created.id}`);
  // The pickers sit folded behind the settings button; what they hold is there all the same.
  await page.getByRole("combobox", { name: "Approval", includeHidden: true }).waitFor({ state: "attached" });
  assert.equal(await page.getByRole("combobox", { name: "Approval", includeHidden: true }).inputValue(), "manual");
  const box = page.getByLabel("Message to the model");
  await box.fill("Capitalise beta in the notes, then count their lines.");
  await box.press("Enter");

  const edit = page.locator(".chat-action", { hasText: "notes.txt" }).first();
  await page.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "notes.txt" }).waitFor({ timeout: 30000 });
  await edit.locator(".cm-content").getByText("BETA").first().waitFor();
  assert.equal(readFileSync(join(repo, "notes.txt"), "utf8"), "alpha\nbeta\n");
  // No step streams while the edit waits, yet the reply still runs: a message now joins it.
  await page.getByRole("button", { name: "Queue" }).waitFor();
  await page.getByRole("button", { name: "Stop" }).waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-chat-edit-card.png"), fullPage: true });
  await edit.getByRole("button", { name: "Approve" }).click();
  await page.locator('.chat-action[data-status="done"]', { hasText: "notes.txt" }).waitFor({ timeout: 30000 });
  assert.equal(readFileSync(join(repo, "notes.txt"), "utf8"), "alpha\nBETA\n");

  const command = page.locator('.chat-action[data-status="awaiting_approval"]');
  await command.locator(".chat-command").getByText("wc -l notes.txt").waitFor({ timeout: 30000 });
  assert.equal(await command.locator(".chat-cwd code").innerText(), ".");
  await page.screenshot({ path: join(artifacts, "browser-chat-command-card.png"), fullPage: true });
  await command.getByRole("button", { name: "Decline" }).click();
  await page.locator('.chat-action[data-status="denied"]').getByText("Declined", { exact: true }).waitFor({ timeout: 30000 });
  const replies = page.getByRole("log", { name: "Messages" }).getByRole("article", { name: "Reply" });
  await replies.last().getByText("Done.").waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Send" }).waitFor();

  // Read back from the core, the chat shows the same.
  await page.reload();
  await replies.last().getByText("Done.").waitFor();
  assert.deepEqual(await page.locator(".chat-action").evaluateAll((cards) => cards.map((c) => c.dataset.status)), ["done", "denied"]);
  assert.equal(await page.locator(".chat-action button").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the chat view is used from the keyboard alone, and an audit of it finds nothing serious", { skip: !invoke || !scripted }, async () => {
  const created = JSON.parse(
    await server.call("create_session", { workspaceId: workspace.id, providerId: keysProviderId, modelId: "coder", mode: "chat", access: "agent", skills: [] }),
  ).ok;
  writeFileSync(join(repo, "notes.txt"), "alpha\nbeta\n");
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${created.id}`);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim());
  const box = page.getByLabel("Message to the model");
  await box.waitFor();
  assert.equal(await focused(), "Message to the model");

  // What opens takes the keyboard, and Escape gives it back to the control that opened it. New chat
  // starts on this chat's server and model, so Create has the keyboard.
  for (const [opener, opened] of [
    [page.getByRole("button", { name: "New chat" }), "Create chat"],
    [page.getByRole("button", { name: "Rename" }), "Title"],
  ]) {
    await opener.click();
    await page.waitForFunction((label) => (document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim()) === label, opened);
    await page.keyboard.press("Escape");
    await page.waitForFunction((el) => document.activeElement === el, await opener.elementHandle());
  }
  const meter = page.getByRole("button", { name: /^Context used/ });
  await meter.click();
  await page.getByRole("region", { name: "Context" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("region", { name: "Context" }).waitFor({ state: "detached" });
  assert.match(await focused(), /^Context used/);

  // Shift+Enter starts a new line, Enter sends.
  await box.focus();
  await page.keyboard.type("Capitalise beta,");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("then count the lines.");
  await page.keyboard.press("Enter");
  const log = page.getByRole("log", { name: "Messages" });
  await log.getByRole("article", { name: "Your message" }).getByText("then count the lines.").waitFor();
  assert.equal(await log.getByRole("article", { name: "Your message" }).innerText(), "Capitalise beta,\nthen count the lines.");

  // The waiting edit, audited in both themes.
  const edit = page.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "notes.txt" });
  await edit.locator(".cm-content").getByText("BETA").first().waitFor({ timeout: 30000 });
  assert.deepEqual(await seriousAuditFindings(page), []);

  // Back from the composer, the card's buttons come last first; once decided, the keyboard is back in
  // the message box, and back from there the next card's buttons come last first again.
  await box.focus();
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Decline");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Approve");
  await page.keyboard.press("Enter");
  await page.locator('.chat-action[data-status="done"]', { hasText: "notes.txt" }).waitFor({ timeout: 30000 });
  assert.equal(readFileSync(join(repo, "notes.txt"), "utf8"), "alpha\nBETA\n");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message to the model");
  const command = page.locator('.chat-action[data-status="awaiting_approval"]');
  await command.locator(".chat-command").waitFor({ timeout: 30000 });
  const stops = [];
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press("Shift+Tab");
    stops.push(await focused());
  }
  assert.deepEqual(stops, ["Decline", "Approve"]);
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Decline");
  await page.keyboard.press("Enter");
  await page.locator('.chat-action[data-status="denied"]').waitFor({ timeout: 30000 });
  // Typed at once after the decision, the text lands in the message box.
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message to the model");
  await page.keyboard.type("Thanks");
  assert.equal(await box.inputValue(), "Thanks");
  await log.getByRole("article", { name: "Reply" }).last().getByText("Done.").waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
  await page.close();
});
