// What the model did and what it sees, in Debian's Chromium against the real core (tavlen-invoke) and the
// scripted server program on 127.0.0.1: a command's card shows the output the model read (folded past
// twenty lines, stderr too), a read's card shows what the model read one click away, an approval card that
// arrives while the user reads further up is announced by a bar that jumps to it, and a compaction marks
// the point where the model's view of the chat begins.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/chat_output_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { inView, openPage, screenshotsAtSizes, startChat, stopAll } from "./core_server.mjs";
import { labScript, text as textWhen, toolCalls as toolCallsWhen } from "./model_stream.mjs";
import { launchChromium, lowContrastButtons } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

// Long enough that the chat scrolls, so the user can be reading further up.
const LONG = Array.from({ length: 80 }, (_, i) => `Line ${i + 1} of the count, read back.`).join("\n\n");
const MARKUP = "<img src=x onerror=alert(1)>";

// Answers taken in turn, whatever the request holds.
const anyRequest = ({ when_body_contains, ...answer }) => answer;
const text = (content) => anyRequest(textWhen("", content));
const toolCalls = (calls) => anyRequest(toolCallsWhen("", calls));

const script = labScript(
  ["coder"],
  [
    // The first message: a read, which runs at once, and a command, which waits for Approve.
    toolCalls([
      ["r1", "workspace_read", { path: "notes.txt" }],
      ["c1", "run_command", { program: "seq", args: ["1", "30"] }],
    ]),
    text(LONG),
    // The second: a command that fails with its complaint on stderr.
    toolCalls([["c2", "run_command", { program: "ls", args: ["not-there"] }]]),
    text("Done."),
  ],
);

const started = {};
let ok;
let session;
let workspace;
let database;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-chat-output-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  writeFileSync(join(repo, "notes.txt"), `alpha\n${MARKUP}\n`);
  ({ ok, session, workspace, database } = await startChat(started, { dist, invoke, scripted, root: started.root, script, repo }));
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

test("cards show what the model read, a waiting card is never left unseen, and a compaction marks where the model's view begins", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(started.browser);
  page.on("dialog", (d) => (problems.push(`dialog: ${d.message()}`), d.dismiss()));
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  const log = page.getByRole("log", { name: "Messages" });
  await page.getByLabel("Message to the model").waitFor();

  // At the bottom of the chat, the card that waits is in view and nothing else announces it.
  await ok("send_message", { sessionId: session.id, content: "Count to thirty." });
  const command = page.locator('.chat-action[data-status="awaiting_approval"]');
  await command.locator(".chat-command").getByText("seq 1 30").waitFor({ timeout: 30000 });
  assert.ok(await inView(command));
  assert.equal(await page.locator(".chat-waiting-bar").count(), 0);
  // Approve keeps its accent and its contrast under the pointer, like every other button here.
  assert.deepEqual(await lowContrastButtons(page), []);
  await command.getByRole("button", { name: "Approve" }).click();

  // The command's output as the model read it: its first twenty lines, the cut marked, the rest a click
  // away; the exit code is said once, by the card's result line.
  const counted = page.locator('.chat-action[data-status="done"]', { hasText: "seq" });
  const output = counted.locator(".chat-output-text");
  await output.waitFor({ timeout: 30000 });
  const lines = (await output.innerText()).split("\n");
  assert.match(await counted.locator(".chat-action-result").innerText(), /^exit code 0 in /);
  assert.deepEqual(lines.slice(0, 3), ["--- stdout ---", "1", "2"]);
  assert.equal(lines.length, 20);
  assert.equal(lines.at(-1), "19");
  const more = counted.getByRole("button", { name: "… 11 more lines: show all" });
  await more.waitFor();
  await log.getByText("Line 80 of the count, read back.").waitFor({ timeout: 30000 });
  await counted.scrollIntoViewIfNeeded();
  await screenshotsAtSizes(page, artifacts, "browser-chat-output-folded", () => counted.scrollIntoViewIfNeeded());
  await more.click();
  assert.equal((await output.innerText()).split("\n").at(-1), "30");
  assert.equal(await more.count(), 0);

  // The read's card keeps what the model read folded until asked, and shows it as text.
  const read = page.locator('.chat-action[data-status="done"]', { hasText: "notes.txt" });
  assert.equal(await read.locator(".chat-output-text").count(), 0);
  await read.locator(".chat-output summary", { hasText: "What the model read" }).click();
  const wasRead = await read.locator(".chat-output-text").innerText();
  assert.ok(wasRead.includes("alpha") && wasRead.includes(MARKUP), wasRead);
  assert.equal(await log.locator("img").count(), 0);

  // Reading further up when the next card arrives: the view stays, a bar says a decision waits.
  await log.evaluate((el) => el.scrollTo({ top: 0 }));
  await page.waitForFunction(() => document.querySelector(".chat-messages").scrollTop === 0);
  await ok("send_message", { sessionId: session.id, content: "List the missing file." });
  const waiting = page.locator('.chat-action[data-status="awaiting_approval"]');
  await waiting.locator(".chat-command").getByText("ls not-there").waitFor({ timeout: 30000 });
  const bar = page.locator(".chat-waiting-bar");
  await bar.getByText("A tool call is waiting for your decision.").waitFor();
  assert.equal(await inView(waiting), false);
  assert.equal(await log.evaluate((el) => el.scrollTop), 0);
  await screenshotsAtSizes(page, artifacts, "browser-chat-waiting-bar", () => log.evaluate((el) => el.scrollTo({ top: 0 })));
  await bar.getByRole("button", { name: "Show it" }).click();
  await bar.waitFor({ state: "detached" });
  assert.ok(await inView(waiting));
  await waiting.getByRole("button", { name: "Approve" }).click();
  const failed = page.locator('.chat-action[data-status="done"]', { hasText: "not-there" });
  const complaint = failed.locator(".chat-output-text");
  await complaint.waitFor({ timeout: 30000 });
  assert.match(await failed.locator(".chat-action-result").innerText(), /^exit code 2 in /);
  assert.match(await complaint.innerText(), /^--- stderr ---\nls: cannot access 'not-there': No such file or directory$/);
  await log.getByText("Done.").waitFor({ timeout: 30000 });

  // A compaction of the chat: its mark stands right before the first message the model still sees.
  const messages = await ok("list_messages", { sessionId: session.id });
  const kept = messages.filter((m) => m.role === "user")[1].id;
  const at = "2026-12-17T09:30:00.000Z";
  execFileSync("sqlite3", [
    database,
    `INSERT INTO chat_compactions (id, session_id, first_kept_message_id, summary, status, created_at) VALUES ('k1', '${session.id}', '${kept}', 'The user counted to thirty. ${MARKUP}', 'completed', '${at}')`,
  ]);
  await page.reload();
  const mark = page.locator('.chat-compaction[data-compaction="k1"]');
  await mark.waitFor({ timeout: 30000 });
  assert.equal(await mark.evaluate((el) => el.nextElementSibling?.dataset.message), kept);
  const local = await page.evaluate((iso) => new Date(iso).toLocaleString(), at);
  assert.equal(await mark.locator("div").first().innerText(), `Earlier messages were summarised: the server holds 32,768 tokens · ${local}`);
  const summary = mark.locator(".chat-compaction-summary .chat-text");
  assert.equal(await summary.isVisible(), false);
  await mark.getByText("Summary the model reads").click();
  assert.equal(await summary.innerText(), `The user counted to thirty. ${MARKUP}`);
  assert.equal(await log.locator("img").count(), 0);
  await screenshotsAtSizes(page, artifacts, "browser-chat-compaction-mark", () => mark.evaluate((el) => el.scrollIntoView({ block: "center" })));

  assert.deepEqual(problems, []);
  await page.close();
});
