// What a chat shows after the server refuses, in Debian's Chromium against the real core (tavlen-invoke)
// and scripted servers on 127.0.0.1 replaying recorded replies: a window learned from a refusal for size
// reaches the token meter and the compaction's divider at once, while a window the server reports stays;
// "Resend without tools" sends the refused message once; and a card that waits for the user's decision
// never waits with its buttons out of sight.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/chat_results_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startLab, startScripted, stopAll, stopScriptedRecording } from "./core_server.mjs";
import { seedLongChat } from "./long_chat.mjs";
import { json, modelIs, ollamaWithoutTools, recorded, text, toolCalls } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const skip = !invoke || !scripted;

// OpenAI's recorded refusal: "This model's maximum context length is 4097 tokens. However, you requested
// 4120 tokens …".
const tooLong = (model) => ({ ...json(recorded("openai-error-context-length.json"), 400), when_body_contains: modelIs(model) });
const SUMMARY = "You summarise a coding conversation";

// Two lines of a file, a block of forty lines that the first edit rewrites whole (a diff taller than the
// view), and a short file the second edit changes in one word.
const BLOCK = Array.from({ length: 40 }, (_, i) => `line ${i} of the settings block`).join("\n");
const REWRITTEN = BLOCK.replaceAll("settings block", "settings table");

// "coder" says nothing of its window; "wide" reports 32,768 tokens; both refuse their first request
// for size and then answer. "editor" edits two files, one step each, and ends.
const script = {
  routes: [
    {
      method: "GET",
      path: "/v1/models",
      answers: [],
      default: json({
        object: "list",
        data: [
          { id: "coder", object: "model", owned_by: "lab" },
          { id: "wide", object: "model", owned_by: "lab", max_model_len: 32768 },
          { id: "editor", object: "model", owned_by: "lab", max_model_len: 1000000 },
        ],
      }),
    },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        tooLong("coder"),
        tooLong("wide"),
        { ...text(SUMMARY, "The user asks how the settings file is read; the answers showed readSettings."), repeat: true },
        toolCalls(modelIs("editor"), [["e1", "edit_file", { path: "block.txt", old_text: BLOCK, new_text: REWRITTEN }]]),
        toolCalls(modelIs("editor"), [["e2", "edit_file", { path: "short.txt", old_text: "alpha", new_text: "omega" }]]),
        text(modelIs("editor"), "Both files are edited."),
      ],
      default: text("", "The settings reach the view through readSettings."),
    },
  ],
};

// An Ollama server whose models report no tool support, which refuses every chat request with tools with
// its recorded 400 and answers one without tools with its recorded reply.
const ollama = {
  routes: [
    ...ollamaWithoutTools(),
  ],
};

const started = {};
let lab;
let ollamaServer;
let ollamaId;

before(async () => {
  if (skip) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-chat-results-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  writeFileSync(join(repo, "block.txt"), `start\n${BLOCK}\nend\n`);
  writeFileSync(join(repo, "short.txt"), "alpha\n");
  lab = await startLab(started, { dist, invoke, scripted, root: started.root, script, repo });
  writeFileSync(join(started.root, "ollama.json"), JSON.stringify(ollama));
  let port;
  [ollamaServer, port] = await startScripted(scripted, [join(started.root, "ollama.json")]);
  ollamaId = (await lab.ok("create_provider", { input: { name: "Home Ollama", kind: "ollama", base_url: `http://127.0.0.1:${port}`, allow_public: false } })).id;
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(async () => {
  if (ollamaServer) await stopScriptedRecording(ollamaServer);
  await stopAll(started);
});

const chatUrl = (chat) => `${started.server.url}/#/workspace/${encodeURIComponent(lab.workspace.id)}/chats/${chat.id}`;

// A chat on `modelId`, with nineteen earlier turns of some three thousand tokens when `seeded` (few
// enough messages that the list draws them all, the divider among them), sent a question.
async function chatAsked(page, modelId, seeded) {
  const chat = await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId, mode: "chat", access: "none", skills: [] });
  if (seeded) seedLongChat(lab.database, chat.id, 19);
  await page.goto(chatUrl(chat));
  const box = page.getByLabel("Message to the model");
  await box.fill("How do the settings reach the view?");
  await box.press("Enter");
  return page.getByRole("log", { name: "Messages" });
}

test("a window learned from a refusal for size reaches the meter and the divider at once; a reported window stays", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  const log = await chatAsked(page, "coder", true);
  // The refusal taught 4,097 tokens; the compaction that followed shows it, without a reload.
  const divider = log.locator(".chat-compaction");
  await divider.waitFor({ timeout: 30000 });
  await divider.getByText(": the server holds 4,097 tokens").waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: /^Context used: .* \/ 4,097 tokens/ }).waitFor({ timeout: 10000 });
  await log.getByText("The settings reach the view through readSettings.").waitFor({ timeout: 30000 });
  assert.match(await page.locator(".chat-meter").innerText(), /\/ 4,097 tokens$/);

  // The same refusal from a server that reports 32,768 tokens leaves its window as reported.
  const wide = await chatAsked(page, "wide", false);
  await wide.getByText("The settings reach the view through readSettings.").waitFor({ timeout: 30000 });
  assert.match(await page.locator(".chat-meter").innerText(), /\/ 32,768 tokens$/);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Resend without tools sends the refused message once", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  const chat = await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: ollamaId, modelId: "codellama:13b", mode: "chat", access: "agent", skills: [] });
  await page.goto(chatUrl(chat));
  const box = page.getByLabel("Message to the model");
  await box.fill("What is 1 + 1?");
  await box.press("Enter");
  const log = page.getByRole("log", { name: "Messages" });
  const replies = log.getByRole("article", { name: "Reply" });
  await replies.first().getByRole("alert").getByText(/does not support tools/).waitFor({ timeout: 30000 });
  await log.getByRole("button", { name: "Resend without tools" }).click();
  await replies.nth(1).getByText("The answer to 1 + 1 is").waitFor({ timeout: 30000 });

  // The transcript holds the question once, and so does every request the server got.
  assert.deepEqual(await log.getByRole("article", { name: "Your message" }).allInnerTexts(), ["What is 1 + 1?"]);
  const stored = await lab.ok("list_messages", { sessionId: chat.id });
  assert.deepEqual(stored.filter((m) => m.role === "user").map((m) => m.content), ["What is 1 + 1?"]);
  const requests = (await stopScriptedRecording(ollamaServer)).filter((r) => r.target === "/api/chat");
  ollamaServer = null;
  assert.ok(requests[0].json.tools?.length > 0);
  assert.equal(requests.at(-1).json.tools, undefined);
  for (const r of requests) assert.deepEqual(r.json.messages.filter((m) => m.role === "user").map((m) => m.content), ["What is 1 + 1?"]);
  assert.deepEqual(problems, []);
  await page.close();
});

// Whether all of the element lies inside the visible part of the message list.
const wholeInView = (locator) =>
  locator.evaluate((el) => {
    const list = el.closest(".chat-messages").getBoundingClientRect();
    const at = el.getBoundingClientRect();
    return at.top >= list.top - 1 && at.bottom <= list.bottom + 1;
  });

test("a waiting card's buttons are in view, or the waiting bar says where they are", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.setViewportSize({ width: 900, height: 600 });
  const chat = await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId: "editor", mode: "chat", access: "agent", skills: [] });
  await page.goto(chatUrl(chat));
  const box = page.getByLabel("Message to the model");
  // A question long enough that the chat scrolls.
  await box.fill(["Rename the settings block to a table, and alpha to omega.", ...Array.from({ length: 24 }, (_, i) => `Note ${i}: keep the rest as it is.`)].join("\n"));
  await box.press("Enter");
  const log = page.getByRole("log", { name: "Messages" });
  const bar = page.locator(".chat-waiting-bar");

  // A card taller than the view opens at its head; its buttons lie below the fold, and the bar says so.
  const first = log.locator('.chat-action[data-action][data-status="awaiting_approval"]');
  await first.locator(".cm-editor").first().waitFor({ timeout: 30000 });
  await page.waitForTimeout(300);
  assert.equal(await wholeInView(first.locator(".chat-action-buttons")), false);
  assert.ok(await first.locator(".chat-action-head").evaluate((el) => el.getBoundingClientRect().bottom > el.closest(".chat-messages").getBoundingClientRect().top));
  await bar.getByText("A tool call is waiting for your decision.").waitFor({ timeout: 5000 });
  await page.keyboard.press("Alt+KeyA");

  // The next card lands below the decided one: the view brings it in whole, buttons and all.
  const second = log.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "short.txt" });
  await second.waitFor({ timeout: 30000 });
  await page.waitForTimeout(300);
  assert.equal(await wholeInView(second), true);
  assert.equal(await bar.count(), 0);

  // Read a little way up, so that only the card's head shows at the bottom: the bar comes back.
  await log.evaluate((el) => {
    const card = el.querySelector('.chat-action[data-status="awaiting_approval"]');
    el.scrollTop += card.querySelector(".chat-action-head").getBoundingClientRect().bottom + 4 - el.getBoundingClientRect().bottom;
  });
  await bar.waitFor({ timeout: 5000 });
  assert.equal(await wholeInView(second.locator(".chat-action-buttons")), false);
  await bar.getByRole("button", { name: "Show it" }).click();
  await bar.waitFor({ state: "detached", timeout: 5000 });
  assert.equal(await wholeInView(second.locator(".chat-action-buttons")), true);
  await second.getByRole("button", { name: "Approve" }).click();
  await log.getByText("Both files are edited.").waitFor({ timeout: 30000 });
  assert.equal(readFileSync(join(started.root, "project", "short.txt"), "utf8"), "omega\n");
  assert.deepEqual(problems, []);
  await page.close();
});
