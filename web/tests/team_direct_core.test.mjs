// A worker that changes its files itself, watched in Debian's Chromium against the real core
// (tavlen-invoke) and the scripted server program on 127.0.0.1: direct edits are switched on for w1 on
// the Team page, the leader hands it a code_task on a clean tracked file and a new one, and the job's
// card follows the files while the worker writes, then shows both with their diff and the worker's
// notes as text, while the worker's two writes show as cards of their own naming w1. With Git off for
// the workspace, the next job runs normally and its card says why it did not change files directly. A
// diff cut at its size limit says where.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/team_direct_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startTeamChat, stopAll } from "./core_server.mjs";
import { labScript, modelIs, text as textWhen, toolCalls } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const text = (model, content) => textWhen(modelIs(model), content);
// One step of `model` calling each [name, arguments] in order.
const calls = (model, list) => toolCalls(modelIs(model), list.map(([name, args], index) => [`c${index}`, name, args]));
const codeTask = (instructions, owned) => ["team_delegate", { job_type: "code_task", instructions, acceptance: "calc still adds", inputs: { owned_files: owned }, wait: true }];
// Joining the team asks the worker a small sum first, to learn how its answers start.
const sum = { ...text("w1", "391"), when_body_contains: "What is 17 * 23?", repeat: true };

// The leader leaves a job to the user through both reminders of a reply that it is still open.
const leaveOpen = (n) => [1, 2].map((k) => ({ ...text("lead", `Left for you (${n}.${k}).`), when_body_contains: "You still have jobs" }));

const markup = "<img src=x onerror=alert(1)>";
// Over the 60000 bytes a direct job's diff may hold, so the diff stops inside this file.
const table = Array.from({ length: 2000 }, (_, i) => `row ${String(i + 1).padStart(4, "0")} of the generated table\n`).join("");

const script = labScript(
  ["lead", "w1"],
  [
    sum,
    calls("lead", [codeTask("Move the helper out.", ["src/calc.py", "src/calc_util.py"])]),
    calls("w1", [
      ["edit_file", { path: "src/calc.py", old_text: "a + b", new_text: "add_all(a, b)" }],
      ["write_file", { path: "src/calc_util.py", content: "def add_all(*xs):\n    return sum(xs)\n" }],
  ]),
  // Held until the test has seen the running job's card follow the two writes.
  textWhen(modelIs("w1"), JSON.stringify({ notes: "moved the helper" }), "notes"),
  text("lead", "Reviewed the move."),
  ...leaveOpen(1),
  calls("lead", [codeTask("Add a test.", ["src/calc_test.py"])]),
  text("w1", JSON.stringify({ replacements: [], files: [{ path: "src/calc_test.py", content: "from calc import add\n" }], notes: "a test" })),
  text("lead", "Noted the test."),
  ...leaveOpen(2),
  calls("lead", [codeTask("Write the table.", ["src/table.txt", "src/after.txt"])]),
  calls("w1", [
    ["write_file", { path: "src/table.txt", content: table }],
    ["write_file", { path: "src/after.txt", content: "after\n" }],
  ]),
  text("w1", JSON.stringify({ notes: `wrote the table ${markup}` })),
  text("lead", "Read the table."),
  ...leaveOpen(3),
  ],
  // The leader's window holds a cut diff without a compaction.
  262144,
);

const started = {};
let database;
let workspace;
let session;
let ok;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-team-direct-"));
  const repo = join(started.root, "project");
  mkdirSync(join(repo, "src"), { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com", ...args]);
  git("init", "-q");
  writeFileSync(join(repo, "src", "calc.py"), "def add(a, b):\n    return a + b\n");
  git("add", ".");
  git("commit", "-qm", "start");
  const chat = await startTeamChat(started, { dist, invoke, scripted, root: started.root, script, repo, approval: "auto" });
  ({ database, workspace, session, ok } = chat);
  // w1 passed the tool test; running the test itself is the compatibility check's business.
  execFileSync("sqlite3", [
    database,
    `INSERT INTO model_checks (provider_id, model_id, tools_passed, detail, tested_at) VALUES ('${chat.providerId}', 'w1', 1, 'passed', '2026-01-01T00:00:00.000Z')`,
  ]);
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

// The id of the chat's last team_delegate call.
async function lastJob() {
  const actions = await ok("list_actions", { sessionId: session.id });
  return actions.filter((a) => a.tool === "team_delegate").at(-1).id;
}

test("a direct job's card shows the files its worker changed with their diff, a job that could not run directly says why, and a cut diff says where it stops", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(started.browser);
  const dialogs = [];
  page.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));

  // The switch on the Team page is what lets the job below change files itself.
  await page.goto(`${started.server.url}/#/team`);
  const direct = page.getByRole("region", { name: "Worker w1 on Lab" }).getByRole("switch", { name: /Direct edits/ });
  await direct.waitFor({ timeout: 30000 });
  await direct.check();
  const stored = async () => (await ok("team_config", {})).profiles.find((p) => p.model_id === "w1")?.direct_edits === true;
  for (let i = 0; i < 300 && !(await stored()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(await stored(), "direct edits are stored for w1");

  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  await ok("send_message", { sessionId: session.id, content: "Move the helper." });
  // While the worker is still at work, its card lists the files it has changed so far.
  await page.locator(".team-job-note", { hasText: "Changed so far: src/calc.py, src/calc_util.py" }).waitFor({ timeout: 30000 });
  started.model.stdin.write("open notes\n");
  await page.getByText("Left for you (1.2).").waitFor({ timeout: 30000 });

  const card = page.locator(`.team-job[data-job="${await lastJob()}"]`);
  await card.locator(".team-job-status", { hasText: /^done$/ }).waitFor({ timeout: 30000 });
  await card.locator(".team-job-direct", { hasText: "changes files directly" }).waitFor();
  assert.equal(await card.locator(".team-job-direct-result > .team-job-text").innerText(), "moved the helper");
  assert.deepEqual(await card.locator(".chat-file").evaluateAll((files) => files.map((f) => f.dataset.path)), ["src/calc.py", "src/calc_util.py"]);
  const edited = card.locator('.chat-file[data-path="src/calc.py"]');
  const created = card.locator('.chat-file[data-path="src/calc_util.py"]');
  await created.locator(".tag", { hasText: "new" }).waitFor();
  assert.equal(await edited.locator(".tag", { hasText: "new" }).count(), 0);
  assert.equal(await created.locator(".chat-counts").innerText(), "+2 −0");
  assert.equal(await edited.locator(".chat-counts").innerText(), "+1 −1");
  // The diff view draws each file's own lines, the removed and the added ones marked.
  await created.locator(".cm-diff-add", { hasText: "def add_all(*xs):" }).waitFor();
  await created.locator(".cm-diff-add", { hasText: "return sum(xs)" }).waitFor();
  await edited.locator(".cm-diff-del", { hasText: "return a + b" }).waitFor();
  await edited.locator(".cm-diff-add", { hasText: "return add_all(a, b)" }).waitFor();
  assert.equal(await card.locator(".team-job-note").count(), 0);

  // The worker's two writes are cards of the leader's chat, each naming the worker's model.
  const writes = page.locator(".chat-action", { has: page.locator(".chat-action-model") });
  assert.equal(await writes.count(), 2);
  assert.deepEqual(await writes.locator(".chat-action-model").allInnerTexts(), ["by w1", "by w1"]);
  assert.equal(await page.locator(".chat-action", { has: card }).locator(".chat-action-model").count(), 0);
  mkdirSync(artifacts, { recursive: true });
  await page.locator(".chat-action", { has: card }).evaluate((el) => el.scrollIntoView({ block: "start" }));
  await page.screenshot({ path: join(artifacts, "browser-team-direct-job.png"), fullPage: true });

  // With Git off the next job cannot be undone by Git, so it runs as a normal job and says so.
  execFileSync("sqlite3", [database, `UPDATE workspaces SET git_enabled = 0 WHERE id = '${workspace.id}'`]);
  await ok("send_message", { sessionId: session.id, content: "Add a test." });
  await page.getByText("Left for you (2.2).").waitFor({ timeout: 30000 });
  const noted = page.locator(`.team-job[data-job="${await lastJob()}"]`);
  await noted.locator(".team-job-status", { hasText: /^done$/ }).waitFor({ timeout: 30000 });
  assert.equal(await noted.locator(".team-job-note").innerText(), "Did not change files directly: Git is off for this workspace");
  assert.equal(await noted.locator(".team-job-direct").count(), 0);
  await noted.locator(".team-job-item code", { hasText: "src/calc_test.py" }).waitFor();
  await noted.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(artifacts, "browser-team-direct-note.png"), fullPage: true });

  // A diff past its size limit: the file it stops in says so and scrolls inside its own box; the file
  // after it is listed without a diff.
  execFileSync("sqlite3", [database, `UPDATE workspaces SET git_enabled = 1 WHERE id = '${workspace.id}'`]);
  await ok("send_message", { sessionId: session.id, content: "Write the table." });
  await page.getByText("Left for you (3.2).").waitFor({ timeout: 30000 });
  const long = page.locator(`.team-job[data-job="${await lastJob()}"]`);
  await long.locator(".team-job-status", { hasText: /^done$/ }).waitFor({ timeout: 30000 });
  // The worker's notes are its text, markup and all; nothing of it runs or loads.
  assert.equal(await long.locator(".team-job-direct-result > .team-job-text").innerText(), `wrote the table ${markup}`);
  assert.equal(await page.locator(".chat-messages img").count(), 0);
  const tableFile = long.locator('.chat-file[data-path="src/table.txt"]');
  await tableFile.locator(".cm-diff-add", { hasText: "row 0001 of the generated table" }).waitFor();
  assert.ok((await tableFile.locator(".diff-code").boundingBox()).height <= 400);
  await long.getByText("The diff stops here at its size limit; read the file for the rest.").waitFor();
  assert.equal(await long.locator('.team-job-item[data-path="src/after.txt"] .muted').innerText(), "not in the diff: it was cut at its size limit, so read the file");
  await page.locator(".chat-action", { has: long }).evaluate((el) => el.scrollIntoView({ block: "start" }));
  await page.screenshot({ path: join(artifacts, "browser-team-direct-cut.png"), fullPage: true });

  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  await page.close();
});
