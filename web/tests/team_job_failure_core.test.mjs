// A job the leader left to run in the background fails, in Debian's Chromium against the real core
// (tavlen-invoke) and the scripted server program on 127.0.0.1: the leader collects it with team_wait,
// and the delegation's card shows why the job failed, in the worker's words, as text.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/team_job_failure_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startTeamChat, stopAll } from "./core_server.mjs";
import { labScript, modelIs, text, toolCalls } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const reason = "<b>notes.md</b> is empty <img src=x onerror=alert(1)>";

const script = labScript(
  ["lead", "w1"],
  [
    toolCalls(modelIs("lead"), [
      ["d1", "team_delegate", { job_type: "summarize_file", instructions: "Summarise it.", inputs: { files: ["notes.md"] }, wait: false }],
  ]),
  text("Summarize the given file", JSON.stringify({ declined: true, reason })),
  text('"tool_call_id":"w1"', "I will summarise them myself."),
  // The leader collects what its job left; until then its reply keeps the server's one slot.
  toolCalls("started in the background", [["w1", "team_wait", {}]]),
  ],
);

const started = {};
let chat;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-team-job-failure-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  execFileSync("git", ["-C", repo, "init", "-q"]);
  writeFileSync(join(repo, "notes.md"), "# Notes\n");
  chat = await startTeamChat(started, { dist, invoke, scripted, root: started.root, script, repo, approval: "auto" });
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

test("a background job's card shows why it failed, as text", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(started.browser);
  const dialogs = [];
  page.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(chat.workspace.id)}/chats/${chat.session.id}`);
  await chat.ok("send_message", { sessionId: chat.session.id, content: "Summarise the notes." });

  const card = page.locator(".chat-action", { hasText: "Delegate summarize_file" });
  await card.locator(".team-job-status", { hasText: "the worker declined" }).waitFor({ timeout: 30000 });
  const failure = card.locator(".team-job-failure");
  await failure.waitFor();
  assert.equal(await failure.innerText(), `w1 on Lab declined: ${reason}`);
  // The call itself went well: it started the job, so the failure is the job's alone.
  assert.equal(await card.locator(".chat-error").count(), 0);
  assert.equal(await card.locator("b, img").count(), 0);
  await page.getByText("I will summarise them myself.").waitFor({ timeout: 30000 });
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-team-job-failure.png"), fullPage: true });
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  await page.close();
});
