// The compatibility check of the providers view in Debian's Chromium against the real core (tavlen-invoke)
// and the scripted capable model on 127.0.0.1, whose model never calls the tool: the check's progress
// advances, the report shows its twelve checks with tool calls' advice, and a reload shows the stored
// report with its time.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/compat_core.test.mjs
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

// A llama.cpp server whose model answers in text when offered the tool; the long prompt takes a while,
// so the progress can be watched.
const capable = {
  flavour: "llama-cpp",
  model: "lab-model",
  calls_tool: false,
  prompt_rate: 850.4,
  output_rate: 42.6,
  pace: { long_prompt: { first_output_ms: 1500 }, long_prompt_repeat: { first_output_ms: 100 } },
};

let root;
let model;
let server;
let browser;
let providerId;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-compat-view-"));
  const options = join(root, "capable.json");
  writeFileSync(options, JSON.stringify(capable));
  let port;
  [model, port] = await startScripted(scripted, ["--capable", options]);
  const data = join(root, "data");
  mkdirSync(data);
  const env = coreEnv(root);
  server = await startCoreServer(dist, invoke, data, env);
  providerId = (await addScriptedProvider(server, port, "Lab")).id;
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("Check shows the progress, then the report with advice; a reload shows it again", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/providers`);
  await page.getByRole("button", { name: "Lab", exact: true }).click();
  const row = page.locator('.model-row[data-model="lab-model"]');
  await row.waitFor({ timeout: 30000 });
  await row.getByText("not checked").waitFor();

  await row.getByRole("button", { name: "Check compatibility of lab-model" }).click();
  const progress = page.getByRole("region", { name: "Checking lab-model" });
  await progress.waitFor({ timeout: 30000 });
  // The long prompt is slow to answer: the progress stops there with the checks before it done.
  await progress.locator('.compat-step.current[data-check="long_prompt"]').waitFor({ timeout: 60000 });
  assert.equal(await progress.locator(".compat-step.done").count(), 6);
  // Without working tool calls, the checks that need them are passed over.
  assert.equal(await progress.locator('.compat-step.skipped[data-check="tool_results"]').count(), 1);
  assert.equal(await progress.locator('.compat-step.skipped[data-check="streamed_tool_calls"]').count(), 1);
  await row.getByText("Checking: Long prompt").waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-compat-progress.png"), fullPage: true });

  const report = page.getByRole("region", { name: "Compatibility of lab-model" });
  await report.waitFor({ timeout: 120000 });
  assert.equal(await report.locator(".compat-row").count(), 12);
  const toolCalls = report.locator('.compat-row[data-check="tool_calls"]');
  assert.equal(await toolCalls.locator(".compat-state").innerText(), "Missing");
  await toolCalls.getByText("the model answered in text instead of calling the tool (tried 3 times)").waitFor();
  await toolCalls.locator(".compat-advice").getByText("Start llama-server with --jinja", { exact: false }).waitFor();
  const toolResults = report.locator('.compat-row[data-check="tool_results"]');
  assert.equal(await toolResults.locator(".compat-state").innerText(), "Not run");
  await toolResults.getByText("needs working tool calls").waitFor();
  assert.equal(await report.locator('.compat-row[data-check="token_counts"] .compat-state').innerText(), "OK");
  assert.equal(await report.locator(".compat-prompt-speed").innerText(), "850 tokens/s");
  assert.equal(await report.locator(".compat-output-speed").innerText(), "43 tokens/s");
  await page.screenshot({ path: join(artifacts, "browser-compat-report.png"), fullPage: true });

  const stored = JSON.parse(await server.call("compat_report", { providerId, modelId: "lab-model" })).ok;
  assert.equal(stored.checks[1].state, "missing");

  await page.reload();
  await page.getByRole("button", { name: "Lab", exact: true }).click();
  const summary = row.getByRole("button", { name: "Show the compatibility report of lab-model" });
  await summary.waitFor({ timeout: 30000 });
  assert.match(await summary.innerText(), /^\d+ of 12 OK$/);
  await summary.click();
  await report.waitFor();
  assert.equal(await report.locator("time").getAttribute("datetime"), stored.tested_at);
  assert.equal(await report.locator(".compat-row").count(), 12);
  await page.screenshot({ path: join(artifacts, "browser-compat-reloaded.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});
