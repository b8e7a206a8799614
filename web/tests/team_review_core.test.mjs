// The leader's decisions on its team jobs, seen in Debian's Chromium against the real core
// (tavlen-invoke) and a scripted OpenAI-compatible server on 127.0.0.1: a leading chat's reply accepts
// one finished job and rejects another, the jobs' cards read the decisions (and a job sent back its try
// and feedback), and the Team page's trust tables follow at once.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/team_review_core.test.mjs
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

// Only the leader's requests take these answers; the workers' warm-up questions get none.
const lead = modelIs("lead");
const script = labScript(
  ["lead", "w1", "w2"],
  [
    toolCalls(lead, [["r1", "team_review", { job_id: "J1", decision: "accept" }]]),
    toolCalls(lead, [["r2", "team_review", { job_id: "J2", decision: "reject" }]]),
    text(lead, "Both decided."),
  ],
);

const started = {};
let workspace;
let providerId;
let session;
let database;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-team-review-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  writeFileSync(join(repo, "calc.py"), "def add(a, b):\n    return a + b\n");
  ({ workspace, providerId, session, database } = await startTeamChat(started, {
    dist,
    invoke,
    scripted,
    root: started.root,
    script,
    repo,
    workers: ["w1", "w2"],
  }));
  // Two jobs the leader has collected: w1 summarised calc.py, w2 listed the uses of add.
  const job = (id, type, worker, result) =>
    `INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, result, created_at, collected) ` +
    `VALUES ('${id}', '${session.id}', '${type}', '${providerId}', '${worker}', 'done', '${result}', '2026-01-01T00:00:00Z', 1)`;
  // Each job's delegating call sits in an earlier answer of the chat, where its card shows the job.
  const delegated = (id, type) =>
    `INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, status, decision, result, model_result, created_at, finished_at) ` +
    `VALUES ('${id}', '${session.id}', 'M0', 'c-${id}', 'team_delegate', 'read', 'Delegate ${type}: calc.py', ` +
    `'{"job_type":"${type}","instructions":"x","inputs":{"files":["calc.py"]}}', 'done', 'auto', 'Started in the background', 'started', '2026-01-01T00:00:01Z', '2026-01-01T00:00:01Z')`;
  const statements = [
    `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) VALUES ('M0', '${session.id}', 'assistant', 'Delegating.', 'complete', '2026-01-01T00:00:00Z')`,
    delegated("J1", "summarize_file"),
    delegated("J2", "find_usages"),
    delegated("J3", "summarize_file"),
    job("J1", "summarize_file", "w1", '{"summary":"adds two numbers","symbols":["add"]}'),
    job("J2", "find_usages", "w2", '{"locations":[]}'),
    // J3 went back to w1 with the leader's feedback and runs its second try.
    `INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, tries, feedback, created_at) ` +
      `VALUES ('J3', '${session.id}', 'summarize_file', '${providerId}', 'w1', 'running', 2, 'Name the return value too', '2026-01-01T00:00:00Z')`,
  ];
  for (const sql of statements) execFileSync("sqlite3", [database, sql]);
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

test("the leader's accept and reject show on their cards and move the workers' trust on the Team page", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/team`);
  const w1 = page.getByRole("region", { name: "Worker w1 on Lab" });
  const w2 = page.getByRole("region", { name: "Worker w2 on Lab" });
  await w1.getByText("No jobs run yet.").waitFor({ timeout: 30000 });
  await w2.getByText("No jobs run yet.").waitFor();

  const sent = JSON.parse(await started.server.call("send_message", { sessionId: session.id, content: "Decide on the two jobs." }));
  assert.ok("ok" in sent, JSON.stringify(sent));

  // The Team page reads the new counts when the core says the team changed.
  const header = ["Job", "Level", "Streak", "Share", "Runs", "Accepted", "Rejected"];
  const cells = async (region) => {
    const row = region.locator("tbody tr").first();
    await row.waitFor({ timeout: 30000 });
    const texts = await row.locator("td").allInnerTexts();
    return Object.fromEntries(header.map((name, i) => [name, texts[i]]));
  };
  const accepted = await cells(w1);
  assert.equal(accepted.Job, "Summaries");
  assert.equal(accepted.Accepted, "1");
  assert.equal(accepted.Streak, "1");
  const rejected = await cells(w2);
  assert.equal(rejected.Job, "Find usages");
  assert.equal(rejected.Rejected, "1");
  assert.equal(rejected.Accepted, "0");
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-team-review-trust.png"), fullPage: true });

  // The chat's cards read the decisions as the leader made them.
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  await page.getByText("Both decided.").waitFor({ timeout: 30000 });
  await page.locator('.chat-action[data-status="done"]', { hasText: "Accepted w1's summarize_file" }).waitFor();
  await page.locator('.chat-action[data-status="done"]', { hasText: "Rejected w2's find_usages" }).waitFor();
  // A review's card names the job by its delegation's title, not by its id.
  assert.deepEqual(await page.locator('.chat-action[data-status="done"] .chat-action-title', { hasText: /^Review / }).allInnerTexts(), [
    "Review “summarize_file: calc.py”: accept",
    "Review “find_usages: calc.py”: reject",
  ]);
  // The delegations' cards follow the decisions; the job sent back shows its try and the feedback.
  await page.locator('.team-job[data-job="J1"] .team-job-decision', { hasText: "accepted" }).waitFor();
  await page.locator('.team-job[data-job="J2"] .team-job-decision', { hasText: "rejected" }).waitFor();
  const sentBack = page.locator('.team-job[data-job="J3"]');
  await sentBack.locator(".team-job-decision", { hasText: "sent back (try 2 of 2)" }).waitFor();
  await sentBack.getByText("Name the return value too").waitFor();
  await page.screenshot({ path: join(artifacts, "browser-team-review-cards.png"), fullPage: true });

  const stored = execFileSync("sqlite3", [database, "SELECT id, decision, used FROM team_jobs ORDER BY id"], { encoding: "utf8" });
  assert.equal(stored, "J1|accepted|1\nJ2|rejected|0\nJ3||0\n");
  assert.deepEqual(problems, []);
  await page.close();
});
