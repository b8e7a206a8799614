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
import { addScriptedProvider, coreEnv, openPage, startCoreServer, startScripted, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const stream = (when, writes) => ({
  when_body_contains: when,
  headers: { "Content-Type": "text/event-stream" },
  framing: "chunked",
  actions: writes.map((write) => ({ write })),
});
const call = (index, id, name, args) => chunk({ tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] });
const text = (when, content) => stream(when, [chunk({ content }), chunk({}, "stop"), "data: [DONE]\n\n"]);
const listing = { object: "list", data: ["lead", "w1"].map((id) => ({ id, object: "model", owned_by: "lab", max_model_len: 32768 })) };
const reason = "<b>notes.md</b> is empty <img src=x onerror=alert(1)>";

const script = {
  routes: [
    { method: "GET", path: "/v1/models", answers: [], default: { body: listing } },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        stream('"model":"lead"', [
          call(0, "d1", "team_delegate", { job_type: "summarize_file", instructions: "Summarise it.", inputs: { files: ["notes.md"] }, wait: false }),
          chunk({}, "tool_calls"),
          "data: [DONE]\n\n",
        ]),
        text("Summarize the given file", JSON.stringify({ declined: true, reason })),
        text('"tool_call_id":"w1"', "I will summarise them myself."),
        // The leader collects what its job left; until then its reply keeps the server's one slot.
        stream("started in the background", [call(0, "w1", "team_wait", {}), chunk({}, "tool_calls"), "data: [DONE]\n\n"]),
      ],
    },
  ],
};

let root;
let model;
let server;
let browser;
let workspace;
let session;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-team-job-failure-"));
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  let port;
  [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  const repo = join(root, "project");
  mkdirSync(repo);
  execFileSync("git", ["-C", repo, "init", "-q"]);
  writeFileSync(join(repo, "notes.md"), "# Notes\n");
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, coreEnv(root));
  const providerId = (await addScriptedProvider(server, port, "Lab")).id;
  const ok = async (name, args) => {
    const reply = JSON.parse(await server.call(name, args));
    assert.ok("ok" in reply, `${name}: ${JSON.stringify(reply)}`);
    return reply.ok;
  };
  workspace = await ok("open_workspace_path", { path: repo });
  await ok("set_team_worker", { providerId, modelId: "w1", available: true });
  await ok("set_team_leader", { leader: [providerId, "lead"] });
  session = await ok("create_session", { workspaceId: workspace.id, providerId, modelId: "lead", mode: "chat", access: "agent", skills: [] });
  await ok("set_session_approval", { sessionId: session.id, approval: "auto" });
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("a background job's card shows why it failed, as text", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  const dialogs = [];
  page.on("dialog", (d) => (dialogs.push(d.message()), d.dismiss()));
  await page.goto(`${server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  const sent = JSON.parse(await server.call("send_message", { sessionId: session.id, content: "Summarise the notes." }));
  assert.ok("ok" in sent, JSON.stringify(sent));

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
