// A new user's first steps, in Debian's Chromium against the real core (tavlen-invoke) and a scripted
// model server on 127.0.0.1: the getting-started card of the empty pages ticks off adding a model server,
// opening a folder and starting a chat until the user hides it; a server added at a URL without /v1 is
// checked at once and shows where its models are; and fixing the URL asks the server again, whose answer
// replaces the old 404.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/first_steps_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { coreEnv, openPage, startCoreServer, startScripted, stopAll } from "./core_server.mjs";
import { labScript } from "./model_stream.mjs";
import { launchChromium, lowContrastButtons, seriousAuditFindings } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const skip = !invoke || !scripted;

const started = {};
let ok;
let port;
let repo;

before(async () => {
  if (skip) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-first-steps-"));
  repo = join(started.root, "project");
  mkdirSync(repo);
  // The server lists its models under /v1 only; anything else answers 404.
  writeFileSync(join(started.root, "script.json"), JSON.stringify(labScript(["coder"], [])));
  [started.model, port] = await startScripted(scripted, [join(started.root, "script.json")]);
  const data = join(started.root, "data");
  mkdirSync(data);
  started.server = await startCoreServer(dist, invoke, data, coreEnv(started.root));
  ok = async (name, args) => {
    const reply = JSON.parse(await started.server.call(name, args));
    if (!("ok" in reply)) throw new Error(`${name}: ${JSON.stringify(reply)}`);
    return reply.ok;
  };
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

// Which of the card's steps are ticked, in order.
const ticks = (card) => card.locator("li").evaluateAll((items) => items.map((li) => li.dataset.done === "true"));

test("the getting-started card ticks off each first step on the empty pages until the user hides it", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(started.server.url);
  const card = page.getByRole("region", { name: "Getting started" });
  await card.waitFor({ timeout: 30000 });
  assert.deepEqual(await card.locator("li").allInnerTexts(), [
    "1\nAdd a model server: one on this computer, your network or your tailnet.",
    "2\nOpen a folder: the project you want to work on.",
    "3\nStart a chat in the folder's Chats and ask the model about the project.",
  ]);
  assert.deepEqual(await ticks(card), [false, false, false]);
  assert.equal(await card.getByRole("link", { name: "Add a model server" }).getAttribute("href"), "#/providers");

  // Each step done elsewhere is ticked as it happens.
  const lab = await ok("create_provider", { input: { name: "Lab", kind: "open_ai_compatible", base_url: `http://127.0.0.1:${port}/v1`, allow_public: false } });
  await page.waitForFunction(() => document.querySelector(".getting-started li")?.dataset.done === "true");
  const workspace = await ok("open_workspace_path", { path: repo });
  await page.waitForFunction(() => document.querySelectorAll('.getting-started li[data-done="true"]').length === 2);
  assert.deepEqual(await ticks(card), [true, true, false]);
  assert.match(await card.locator("li").first().innerText(), /\(done\)$/);
  assert.deepEqual(await seriousAuditFindings(page), []);
  assert.deepEqual(await lowContrastButtons(page), []);

  // The folder's chats page, still without a chat, shows it too, pointing at its own New chat.
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats`);
  await card.getByText("Start a chat with New chat and ask the model about the project.").waitFor({ timeout: 10000 });
  assert.deepEqual(await ticks(card), [true, true, false]);
  assert.deepEqual(await seriousAuditFindings(page), []);
  assert.deepEqual(await lowContrastButtons(page), []);
  await ok("create_session", { workspaceId: workspace.id, providerId: lab.id, modelId: "coder", mode: "chat", access: "agent", skills: [] });
  await page.goto(started.server.url);
  await page.waitForFunction(() => document.querySelectorAll('.getting-started li[data-done="true"]').length === 3);

  // Hidden, it stays hidden, and Settings says so.
  await card.getByRole("button", { name: "Hide" }).click();
  await card.waitFor({ state: "detached", timeout: 10000 });
  assert.equal((await ok("get_settings", {})).onboarding_dismissed, true);
  await page.reload();
  await page.getByRole("heading", { name: "Open a project folder" }).waitFor({ timeout: 10000 });
  assert.equal(await card.count(), 0);
  await page.goto(`${started.server.url}/#/settings`);
  assert.equal(await page.getByLabel("Hide the getting-started card").isChecked(), true);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a server added without /v1 is checked at once and says where its models are; the fixed URL's answer replaces the 404", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/providers`);
  await page.getByRole("button", { name: "Add server" }).click();
  const form = page.getByRole("form", { name: "Add model server" });
  await form.getByLabel("Name").fill("Bench");
  await form.getByLabel("Protocol").selectOption("open_ai_compatible");
  const base = `http://127.0.0.1:${port}`;
  await form.getByLabel(/Base URL/).fill(base);
  await form.getByRole("button", { name: "Add" }).click();

  // Adding asks the server straight away: reachable, with no model list at this address, and the hint.
  const detail = page.getByRole("region", { name: "Models of Bench" });
  const result = detail.locator(".test-result");
  await result.waitFor({ timeout: 30000 });
  assert.match(await result.innerText(), /^Reachable, but no model list at this address: .*404/);
  assert.equal(await detail.getByTestId("path-hint").innerText(), `Try ${base}/v1 as the base URL: OpenAI-compatible servers list their models there.`);
  // Refresh models hits the same 404 on the server's own page, and the hint stays in sight once.
  await detail.getByRole("button", { name: "Refresh models" }).click();
  await detail.locator(".field-error").waitFor({ timeout: 30000 });
  assert.equal(await detail.getByTestId("path-hint").count(), 1);

  // Without a test result, the listing's own 404 shows the hint.
  await page.reload();
  await page.locator('.provider-row[data-provider="Bench"]').getByRole("button", { name: "Bench" }).click();
  await detail.locator(".field-error", { hasText: "404" }).waitFor({ timeout: 30000 });
  assert.equal(await detail.locator(".test-result").count(), 0);
  assert.equal(await detail.locator(".field-error").getByTestId("path-hint").innerText(), `Try ${base}/v1 as the base URL: OpenAI-compatible servers list their models there.`);
  await detail.getByRole("button", { name: "Test server" }).click();
  await result.waitFor({ timeout: 30000 });

  // The URL fixed and saved: the server is asked again, and its answer replaces the 404.
  await page.locator('.provider-row[data-provider="Bench"]').getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("form", { name: "Edit model server" });
  await edit.getByLabel(/Base URL/).fill(`${base}/v1`);
  await edit.getByRole("button", { name: "Save" }).click();
  await result.getByText(/^Reachable · \d+ ms · 1 models$/).waitFor({ timeout: 30000 });
  assert.equal(await detail.getByText("404").count(), 0);
  assert.equal(await detail.getByTestId("path-hint").count(), 0);
  await detail.locator('.model-row[data-model="coder"]').waitFor({ timeout: 10000 });
  assert.deepEqual(problems, []);
  await page.close();
});
