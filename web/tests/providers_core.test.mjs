// The model list of the providers view in Debian's Chromium against the real core (tavlen-invoke) and a
// scripted OpenAI-compatible server on 127.0.0.1: "Test tool calls" shows progress while the server holds
// its answer, then the stored verdict, and a refusal is stored as a failed test.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/providers_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer, startScripted, addScriptedProvider, coreEnv, openPage, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const weatherCall = {
  object: "chat.completion",
  choices: [
    {
      index: 0,
      message: {
        role: "assistant",
        content: null,
        tool_calls: [{ id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Oslo"}' } }],
      },
      finish_reason: "tool_calls",
    },
  ],
};

// One model; the first tool test waits at the gate "verdict", the second is refused.
const script = {
  routes: [
    { path: "/v1/models", default: { headers: { "Content-Type": "application/json" }, body: { object: "list", data: [{ id: "lab-model", object: "model", owned_by: "me" }] } } },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [
        { headers: { "Content-Type": "application/json" }, actions: [{ gate: "verdict" }, { write: JSON.stringify(weatherCall) }] },
        { status: 500, body: "boom" },
      ],
    },
  ],
};

let root;
let model;
let port;
let server;
let browser;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-providers-view-"));
  const scriptPath = join(root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  [model, port] = await startScripted(scripted, [scriptPath]);
  const data = join(root, "data");
  mkdirSync(data);
  const env = coreEnv(root);
  server = await startCoreServer(dist, invoke, data, env);
  await addScriptedProvider(server, port, "Lab");
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("Test tool calls shows progress, then the stored verdict; a refusal is a failed test", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/providers`);
  await page.getByRole("button", { name: "Lab", exact: true }).click();
  const row = page.locator('.model-row[data-model="lab-model"]');
  await row.waitFor({ timeout: 30000 });
  await row.getByText("not tested").waitFor();

  const action = row.getByRole("button", { name: "Test tool calls of lab-model" });
  await action.click();
  // The server holds its answer: the row says so and the action waits.
  await row.getByRole("status").getByText("Testing tool calls… this can take up to two minutes").waitFor();
  assert.equal(await action.isDisabled(), true);
  model.stdin.write("open verdict\n");
  await row.locator(".tool-verdict.passed").waitFor({ timeout: 30000 });
  await row.getByText('called get_weather with city "Oslo"').waitFor();
  assert.equal(await action.isDisabled(), false);

  const listed = JSON.parse(await server.call("list_models", { providerId: JSON.parse(await server.call("list_providers", {})).ok[0].id })).ok;
  assert.equal(listed[0].tool_test.passed, true);
  assert.equal(listed[0].tool_test.detail, 'called get_weather with city "Oslo"');
  assert.equal(await row.locator("time").getAttribute("datetime"), listed[0].tool_test.tested_at);

  await action.click();
  await row.locator(".tool-verdict.failed").waitFor({ timeout: 30000 });
  await row.getByText("the server refused: the server answered 500: boom").waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-providers-core.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});
