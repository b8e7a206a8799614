// A chat of a thousand messages in Debian's Chromium against the real core (tavlen-invoke) and the
// scripted server program on 127.0.0.1: the list draws only the messages near the view, older pages
// come in without moving what the user reads, the top of the chat and a card waiting far below it are
// reached by scrolling, by "Show it" and by Alt+D, and a reply streams in at the bottom.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/chat_long_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { inView, openPage, startChat, stopAll } from "./core_server.mjs";
import { seedLongChat } from "./long_chat.mjs";
import { chunk, labScript, toolCall } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const TURNS = 500;
// Far fewer than the thousand messages: what a view and its margins hold.
const DRAWN_AT_MOST = 60;

const FILLER = Array.from({ length: 40 }, (_, i) => `Filler line ${i} of the first part, streamed before the rest.`).join("\n");
const answer = (writes) => ({ headers: { "Content-Type": "text/event-stream" }, framing: "chunked", actions: writes });
const script = labScript(
  ["coder"],
  [
    // The new question's step: a command that waits for the user.
    answer([{ write: toolCall(0, "c1", "run_command", { program: "seq", args: ["1", "3"] }) }, { write: chunk({}, "tool_calls") }, { write: "data: [DONE]\n\n" }]),
    // Once it is declined, a reply that streams its first part and the rest only when the test says so.
    // The first part is long enough that the core knows it for an answer (not a model's thinking) at
    // once and passes it on.
    answer([
      { write: chunk({ content: `First part of the streamed reply.\n\n${FILLER}` }) },
      { gate: "rest" },
      { write: chunk({ content: `\n\n${FILLER}\n\nAnd its end.` }) },
      { write: chunk({}, "stop") },
      { write: "data: [DONE]\n\n" },
    ]),
  ],
  // Room for the whole chat, so the turn is not preceded by a compaction.
  4_000_000,
);

const started = {};
let ok;
let session;
let workspace;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-long-chat-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  let database;
  ({ ok, session, workspace, database } = await startChat(started, { dist, invoke, scripted, root: started.root, script, repo }));
  seedLongChat(database, session.id, TURNS);
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

const id = (turn, kind) => `long-${String(turn).padStart(4, "0")}-${kind}`;

// The first message drawn in view, and how far below the list's top it is.
const topMessage = (log) =>
  log.evaluate((el) => {
    const top = el.getBoundingClientRect().top;
    const first = [...el.querySelectorAll("[data-message]")].find((m) => m.getBoundingClientRect().bottom > top);
    return { id: first.dataset.message, at: Math.round(first.getBoundingClientRect().top - top) };
  });
// Waits until a message is drawn inside the view: after a scroll the rows around it come a frame later.
const viewDrawn = (page) =>
  page.waitForFunction(() => {
    const el = document.querySelector(".chat-messages");
    const top = el.getBoundingClientRect().top;
    return [...el.querySelectorAll("[data-message]")].some((m) => m.getBoundingClientRect().bottom > top && m.getBoundingClientRect().top < top + el.clientHeight);
  });
const positionOf = (log, message) =>
  log.evaluate((el, message) => {
    const m = el.querySelector(`[data-message="${message}"]`);
    return m && { id: message, at: Math.round(m.getBoundingClientRect().top - el.getBoundingClientRect().top) };
  }, message);

test("a thousand-message chat draws only what is near the view and keeps every way of getting around it", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  const log = page.getByRole("log", { name: "Messages" });
  const drawn = () => log.locator("[data-message]").count();

  // It opens at its newest message, with a few messages drawn.
  const last = log.locator(`[data-message="${id(TURNS - 1, "a")}"]`);
  await last.getByText(`Answer ${TURNS - 1} ends here.`).waitFor();
  assert.ok(await inView(last));
  assert.ok((await drawn()) <= DRAWN_AT_MOST, `${await drawn()} messages drawn`);
  // A diff is drawn (and coloured) only when its card is opened.
  assert.equal(await log.locator(".cm-editor").count(), 0);
  const edit = log.locator(`.chat-action[data-action="edit-${TURNS - 1}"]`);
  await edit.locator(".chat-file summary").click();
  await edit.locator(".cm-diff-add", { hasText: `export const version = ${TURNS};` }).waitFor();

  // Older pages come in above what the user reads: the message at the top stays where it was.
  const older = log.getByRole("button", { name: "Show older messages" });
  for (let pages = 1; pages < 5; pages++) {
    await log.evaluate((el) => (el.scrollTop = 0));
    await viewDrawn(page);
    const before = await topMessage(log);
    await older.click();
    // The page before holds the hundred turns before the oldest one shown; some of it is drawn above.
    const oldest = id(TURNS - 100 * pages, "q");
    await page.waitForFunction((oldest) => document.querySelector("[data-row]").dataset.row < oldest, oldest);
    // Within a pixel: the list scrolls by whole pixels, the heights are fractions.
    const now = await positionOf(log, before.id);
    assert.ok(now && Math.abs(now.at - before.at) <= 1, `${JSON.stringify(before)} moved to ${JSON.stringify(now)}`);
    assert.ok((await drawn()) <= DRAWN_AT_MOST, `${await drawn()} messages drawn after ${pages} older pages`);
  }
  await older.waitFor({ state: "detached" });

  // The top of the chat is reached by scrolling, and the first question is drawn there.
  await log.evaluate((el) => (el.scrollTop = 0));
  const first = log.locator('[data-message="long-0000-q"]');
  await first.getByText("Question 0: how is the settings file read?").waitFor();
  assert.ok(await inView(first));
  assert.ok((await drawn()) <= DRAWN_AT_MOST);
  // Scrolling down a stretch at a time keeps the drawn part around the view, never empty.
  for (let step = 0; step < 6; step++) {
    await log.evaluate((el) => el.scrollBy(0, el.clientHeight * 7));
    await viewDrawn(page);
    assert.ok((await drawn()) <= DRAWN_AT_MOST);
  }

  // A card that comes to wait while the user reads the top: the view stays, a bar says so, and "Show
  // it" draws the card's message a thousand messages down and puts the keyboard on the card.
  await log.evaluate((el) => (el.scrollTop = 0));
  await page.waitForFunction(() => document.querySelector(".chat-messages").scrollTop === 0);
  await ok("send_message", { sessionId: session.id, content: "Count to three." });
  const bar = page.locator(".chat-waiting-bar");
  await bar.getByText("A tool call is waiting for your decision.").waitFor({ timeout: 30000 });
  assert.equal(await log.evaluate((el) => el.scrollTop), 0);
  assert.ok(await inView(first));
  await bar.getByRole("button", { name: "Show it" }).click();
  const waiting = log.locator('.chat-action[data-status="awaiting_approval"]');
  await waiting.waitFor();
  await bar.waitFor({ state: "detached" });
  assert.ok(await inView(waiting));
  assert.equal(await waiting.evaluate((el) => el === document.activeElement), true);
  assert.ok((await drawn()) <= DRAWN_AT_MOST);

  // Alt+D from the top of the chat declines it just the same.
  await log.evaluate((el) => (el.scrollTop = 0));
  await page.waitForFunction(() => !document.querySelector('.chat-action[data-status="awaiting_approval"]'));
  await page.keyboard.press("Alt+KeyD");
  await log.locator('.chat-action[data-status="denied"]').waitFor({ timeout: 30000 });

  // The next step streams in at the bottom, in view, and ends there.
  const streaming = log.locator('.chat-msg.assistant[aria-busy="true"]');
  await streaming.getByText("First part of the streamed reply.").waitFor({ timeout: 30000 });
  await log.evaluate((el) => (el.scrollTop = el.scrollHeight));
  assert.ok(await inView(streaming));
  started.model.stdin.write("open rest\n");
  // The view at the bottom follows the reply as it grows by a screenful.
  const end = log.locator(".chat-msg.assistant").getByText("And its end.");
  await end.waitFor({ timeout: 30000 });
  await page.waitForFunction(() => !document.querySelector('.chat-msg.assistant[aria-busy="true"]'));
  assert.ok(await inView(end));
  assert.ok((await drawn()) <= DRAWN_AT_MOST);

  assert.deepEqual(problems, []);
  await page.close();
});
