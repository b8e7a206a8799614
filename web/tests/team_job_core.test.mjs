// A delegated job watched in Debian's Chromium against the real core (tavlen-invoke) and the scripted
// server program on 127.0.0.1: the leader hands a summary and a commit message to its worker in the
// background, the commit message's card goes from waiting for a slot to running to done with the
// subject shown, and the workspace's team strip follows the worker. A result holding markup is shown
// as text.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/team_job_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startTeamChat, stopAll } from "./core_server.mjs";
import { chunk, labScript, stream, text, toolCall } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const delegate = (index, id, args) => toolCall(index, id, "team_delegate", args);
const markup = "<img src=x onerror=alert(1)>";

const script = labScript(
  ["lead", "w1"],
  [
    stream('"model":"lead"', [
      delegate(0, "d1", { job_type: "summarize_file", instructions: "Summarise it.", inputs: { files: ["notes.md"] }, wait: false }),
      delegate(1, "d2", { job_type: "draft_commit_message", instructions: "Write it.", wait: false }),
      chunk({}, "tool_calls"),
      "data: [DONE]\n\n",
  ]),
  text("Summarize the given file", JSON.stringify({ summary: "Notes on the parser.", symbols: [] }), "first"),
  text("Write a Git commit message", JSON.stringify({ subject: "Add parser", body: markup }), "second"),
  text('"model":"lead"', "Both are on their way.", "leader"),
  ],
);

const started = {};
let workspace;
let session;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-team-job-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com", ...args]);
  git("init", "-q");
  writeFileSync(join(repo, "notes.md"), "# Notes\n");
  writeFileSync(join(repo, "parser.py"), "def parse():\n    pass\n");
  git("add", ".");
  git("commit", "-qm", "start");
  writeFileSync(join(repo, "parser.py"), "def parse(text):\n    return text.split()\n");
  git("add", "parser.py");
  const chat = await startTeamChat(started, { dist, invoke, scripted, root: started.root, script, repo, approval: "auto" });
  ({ workspace, session } = chat);
  await chat.ok("update_settings", { patch: { queue: { max_per_provider: 1 } } });
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

test("a delegated job's card and the team strip follow the job from its slot wait to its result", { skip: !invoke || !scripted }, async () => {
  const { page: chat, problems } = await openPage(started.browser);
  const dialogs = [];
  chat.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));
  await chat.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  const { page: ws, problems: wsProblems } = await openPage(started.browser);
  await ws.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}`);
  const strip = ws.getByRole("list", { name: "Team activity" });
  await strip.locator('[data-model="w1"][data-state="idle"]').waitFor({ timeout: 30000 });

  const sent = JSON.parse(await started.server.call("send_message", { sessionId: session.id, content: "Summarise the notes and write the commit message." }));
  assert.ok("ok" in sent, JSON.stringify(sent));

  // The summary holds the worker; the commit message waits for its server.
  const card = chat.locator(".chat-action", { hasText: "Delegate draft_commit_message" });
  await card.locator(".team-job-status", { hasText: "waiting for a slot on Lab" }).waitFor({ timeout: 30000 });
  await strip.locator('[data-model="w1"][data-state="running"]', { hasText: "summarize_file" }).waitFor();
  await strip.locator('[data-model="lead"][data-state="running"]').waitFor();
  mkdirSync(artifacts, { recursive: true });
  await chat.screenshot({ path: join(artifacts, "browser-team-job-waiting.png"), fullPage: true });

  started.model.stdin.write("open first\n");
  await card.locator(".team-job-status", { hasText: /^running$/ }).waitFor({ timeout: 30000 });
  await strip.locator('[data-model="w1"][data-state="running"]', { hasText: "draft_commit_message" }).waitFor();

  started.model.stdin.write("open second\n");
  await card.locator(".team-job-status", { hasText: /^done$/ }).waitFor({ timeout: 30000 });
  await card.locator(".team-job-subject", { hasText: "Add parser" }).waitFor();
  await strip.locator('[data-model="w1"][data-state="idle"]').waitFor();
  // The worker's markup is text on the card; nothing of it runs or loads.
  assert.equal(await card.locator(".team-job-commit pre").innerText(), markup);
  assert.equal(await card.locator("img").count(), 0);
  await chat.screenshot({ path: join(artifacts, "browser-team-job-done.png"), fullPage: true });
  await ws.screenshot({ path: join(artifacts, "browser-team-job-strip.png") });

  started.model.stdin.write("open leader\n");
  await chat.getByText("Both are on their way.").waitFor({ timeout: 30000 });
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  assert.deepEqual(wsProblems, []);
  await chat.close();
  await ws.close();
});
