// A queued task runs on its own, seen on the task board in Debian's Chromium against the real core
// (tavlen-invoke) and a scripted OpenAI-compatible server on 127.0.0.1: while a chat's reply holds the
// server's one slot the card waits in Queued; once the reply is stopped it moves to Running and, when its
// slow answer ends, to Finished, and its link opens the task's chat, the prompt first.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/task_run_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { startCoreServer, startScripted, addScriptedProvider, coreEnv, openPage, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const PROMPT = "Write the release notes.\nKeep them short.";
const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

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
        {
          when_body_contains: "hold the server",
          headers: { "Content-Type": "text/event-stream" },
          framing: "chunked",
          actions: [{ write: chunk({ content: "Holding" }) }, { stall: true }],
        },
        {
          when_body_contains: "release notes",
          headers: { "Content-Type": "text/event-stream" },
          framing: "chunked",
          actions: [{ write: chunk({ content: "Working" }) }, { sleep_ms: 2500 }, { write: chunk({ content: " — done." }) }, { write: chunk({}, "stop") }, { write: "data: [DONE]\n\n" }],
        },
      ],
    },
  ],
};

let root;
let model;
let server;
let browser;
let workspace;
let provider;

const ok = (reply) => {
  const parsed = JSON.parse(reply);
  assert.ok("ok" in parsed, reply);
  return parsed.ok;
};

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-task-run-"));
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  let port;
  [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  const project = join(root, "project");
  mkdirSync(project);
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, coreEnv(root));
  provider = await addScriptedProvider(server, port, "Scripted");
  workspace = ok(await server.call("open_workspace_path", { path: project }));
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("a queued task runs by itself, and its card leads to its chat", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  // A chat's reply fills the server's one slot, so the task waits.
  const chat = ok(await server.call("create_session", { providerId: provider.id, modelId: "coder", mode: "chat", access: "none", skills: [] }));
  ok(await server.call("send_message", { sessionId: chat.id, content: "hold the server" }));
  ok(
    await server.call("create_task", {
      input: { workspace_id: workspace.id, title: "Release notes", prompt: PROMPT, provider_id: provider.id, model_id: "coder", access: "ask", approval: "manual", priority: 50, depends_on: [], draft: false },
    }),
  );
  await page.goto(`${server.url}/#/tasks/${encodeURIComponent(workspace.id)}`);
  const card = (column) => page.getByRole("region", { name: column }).getByRole("article", { name: "Release notes" });
  await card("Queued").waitFor({ timeout: 15000 });
  assert.equal((await card("Queued").getByTestId("task-status").innerText()).trim(), "Queued");
  assert.equal(await card("Queued").getByRole("link", { name: "Open its chat" }).count(), 0);
  ok(await server.call("cancel_generation", { sessionId: chat.id }));

  await card("Running").waitFor({ timeout: 15000 });
  assert.match(await card("Running").getByTestId("task-status").innerText(), /Running · attempt 1/);
  await card("Finished").waitFor({ timeout: 30000 });
  assert.match(await card("Finished").getByTestId("task-status").innerText(), /Completed · attempt 1/);

  await card("Finished").getByRole("link", { name: "Open its chat" }).click();
  const messages = page.getByRole("log", { name: "Messages" });
  await messages.getByRole("article", { name: "Reply" }).getByText("Working — done.").waitFor({ timeout: 15000 });
  const first = messages.getByRole("article").first();
  assert.equal(await first.getAttribute("aria-label"), "Your message");
  assert.equal((await first.innerText()).trim(), PROMPT);

  await page.screenshot({ path: join(artifacts, "task-run.png") });

  // A server that refuses the connection: the task is queued again and says when it retries.
  const closedPort = await new Promise((done) => {
    const probe = createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
  const gone = ok(await server.call("create_provider", { input: { name: "Gone", kind: "open_ai_compatible", base_url: `http://127.0.0.1:${closedPort}/v1`, allow_public: false } }));
  ok(
    await server.call("create_task", {
      input: { workspace_id: workspace.id, title: "Unreachable", prompt: "Say hello.", provider_id: gone.id, model_id: "coder", access: "ask", approval: "manual", priority: 50, depends_on: [], draft: false },
    }),
  );
  await page.goto(`${server.url}/#/tasks/${encodeURIComponent(workspace.id)}`);
  const retrying = page.getByRole("region", { name: "Queued" }).getByRole("article", { name: "Unreachable" });
  await retrying.getByText(/Retrying at \d\d:\d\d:\d\d/).waitFor({ timeout: 30000 });
  assert.match(await retrying.getByTestId("task-status").innerText(), /^Queued · attempt 1 · Retrying at \d\d:\d\d:\d\d$/);
  await page.screenshot({ path: join(artifacts, "task-retry.png") });
  assert.deepEqual(problems, []);
});
