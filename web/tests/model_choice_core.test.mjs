// Choosing servers, models and branches so that what the user starts can work, in Debian's Chromium
// against the real core (tavlen-invoke) and scripted servers on 127.0.0.1 replaying recorded replies: an
// Ollama model without tool support starts a chat without tools and says why, and a chat whose server
// still refuses tools offers to resend without them; a server URL that answers 404 is reachable with no
// model list there, and the form's protocol switch brings its own address; a passed tool test settles the
// tools badge; token counts read alike on every page; a task's branch must be one the workspace has; and
// the buttons of these views keep their contrast.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/model_choice_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { addScriptedProvider, coreEnv, openPage, screenshotsAtSizes, startCoreServer, startScripted, stopScripted, stopAll } from "./core_server.mjs";
import { json, labScript, ollamaWithoutTools, recorded } from "./model_stream.mjs";
import { launchChromium, lowContrastButtons } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

// An Ollama server whose models report no tool support (the recorded api/show), which refuses every chat
// request that carries tools with its recorded 400, and answers one without tools with its recorded reply.
// Its root has no /models: asked there as an OpenAI-compatible server, it answers its recorded 404.
const ollama = {
  routes: [
    ...ollamaWithoutTools(),
    { method: "GET", path: "/models", answers: [], default: { status: 404, headers: { "Content-Type": "text/plain" }, body: recorded("ollama-404-page-not-found.txt") } },
  ],
};

const started = {};
let ok;
let workspace;
let labId;
let ollamaId;
let database;
let ollamaServer;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-model-choice-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com", ...args]);
  git("init", "-q", "-b", "main");
  writeFileSync(join(repo, "notes.txt"), "alpha\n");
  git("add", ".");
  git("commit", "-qm", "start");
  git("branch", "topic");
  writeFileSync(join(started.root, "lab.json"), JSON.stringify(labScript(["coder"], [])));
  writeFileSync(join(started.root, "ollama.json"), JSON.stringify(ollama));
  const [lab, labPort] = await startScripted(scripted, [join(started.root, "lab.json")]);
  started.model = lab;
  let ollamaPort;
  [ollamaServer, ollamaPort] = await startScripted(scripted, [join(started.root, "ollama.json")]);
  const data = join(started.root, "data");
  mkdirSync(data);
  database = join(data, "tavlen.sqlite");
  started.server = await startCoreServer(dist, invoke, data, coreEnv(started.root));
  ok = async (name, args) => {
    const reply = JSON.parse(await started.server.call(name, args));
    if (!("ok" in reply)) throw new Error(`${name}: ${JSON.stringify(reply)}`);
    return reply.ok;
  };
  labId = (await addScriptedProvider(started.server, labPort, "Lab")).id;
  ollamaId = (await ok("create_provider", { input: { name: "Home Ollama", kind: "ollama", base_url: `http://127.0.0.1:${ollamaPort}`, allow_public: false } })).id;
  await ok("create_provider", { input: { name: "Without v1", kind: "open_ai_compatible", base_url: `http://127.0.0.1:${ollamaPort}`, allow_public: false } });
  workspace = await ok("open_workspace_path", { path: repo });
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(async () => {
  if (ollamaServer) await stopScripted(ollamaServer);
  await stopAll(started);
});

const skip = !invoke || !scripted;

test("a model without tool support starts a chat without tools and says why, and a refusal of tools offers to resend without them", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats`);
  await page.getByRole("button", { name: "New chat" }).click();
  const form = page.getByRole("form", { name: "New chat" });
  await form.getByLabel("Model server").selectOption({ label: "Home Ollama" });
  const model = form.getByLabel("Model", { exact: true });
  await model.locator('option[value="codellama:13b"]').waitFor({ state: "attached", timeout: 30000 });
  await model.selectOption("codellama:13b");
  assert.equal(await form.getByLabel("Tools").inputValue(), "none");
  assert.equal(
    await form.getByRole("note").innerText(),
    "No tools: the server reports that codellama:13b cannot call tools, so it gets no files or commands and answers from the conversation alone.",
  );
  await screenshotsAtSizes(page, artifacts, "browser-new-chat-no-tools");
  // A model the server says nothing against gets the usual Agent again.
  await form.getByLabel("Model server").selectOption({ label: "Lab" });
  await model.locator('option[value="coder"]').waitFor({ state: "attached", timeout: 30000 });
  await model.selectOption("coder");
  assert.equal(await form.getByLabel("Tools").inputValue(), "agent");
  assert.equal(await form.getByRole("note").count(), 0);
  await form.getByRole("button", { name: "Cancel" }).click();

  // A chat made with tools before the server said otherwise: the refusal says what to change and
  // sends the message again without tools.
  const chat = await ok("create_session", { workspaceId: workspace.id, providerId: ollamaId, modelId: "codellama:13b", mode: "chat", access: "agent", skills: [] });
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${chat.id}`);
  const box = page.getByLabel("Message to the model");
  await box.fill("What is 1 + 1?");
  await box.press("Enter");
  const replies = page.getByRole("log", { name: "Messages" }).getByRole("article", { name: "Reply" });
  await replies.first().getByRole("alert").getByText(/does not support tools/).waitFor({ timeout: 30000 });
  const refused = replies.first().locator(".chat-tools-refused");
  assert.match(await refused.innerText(), /Set Tools to “No tools” for this chat, or pick a model that can call tools\./);
  await screenshotsAtSizes(page, artifacts, "browser-chat-tools-refused");
  await refused.getByRole("button", { name: "Resend without tools" }).click();
  await replies.nth(1).getByText("The answer to 1 + 1 is").waitFor({ timeout: 30000 });
  // The chat's pickers sit folded behind its settings button; what they hold is there all the same.
  assert.equal(await page.getByRole("combobox", { name: "Tools", includeHidden: true }).inputValue(), "none");
  assert.equal((await ok("list_sessions", { workspaceId: workspace.id })).find((s) => s.id === chat.id).access, "none");
  // Without tools, the old refusal has nothing more to offer.
  assert.equal(await page.locator(".chat-tools-refused").count(), 0);
  assert.deepEqual(await lowContrastButtons(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a 404 at the server URL reads as reachable with the path to try, the protocol brings its own address, and a passed tool test settles the badge", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/providers`);
  await page.locator('.provider-row[data-provider="Without v1"]').getByRole("button", { name: "Without v1" }).click();
  await page.getByRole("button", { name: "Test server" }).click();
  const result = page.locator(".test-result");
  await result.waitFor({ timeout: 30000 });
  const text = await result.innerText();
  assert.match(text, /^Reachable, but no model list at this address: .*404/);
  const base = (await ok("list_providers", {})).find((p) => p.name === "Without v1").base_url.replace(/\/+$/, "");
  assert.equal(await page.getByTestId("path-hint").innerText(), `Try ${base}/v1 as the base URL: OpenAI-compatible servers list their models there.`);
  await screenshotsAtSizes(page, artifacts, "browser-provider-404-hint");

  // The protocol switch takes the other protocol's usual address and hint along; a typed one stays.
  await page.getByRole("button", { name: "Add server" }).click();
  const form = page.getByRole("form", { name: "Add model server" });
  const url = form.getByLabel(/Base URL/);
  assert.equal(await url.inputValue(), "http://127.0.0.1:11434");
  await form.getByLabel("Protocol").selectOption("open_ai_compatible");
  assert.equal(await url.inputValue(), "http://127.0.0.1:8080/v1");
  assert.match(await form.locator(".hint").first().innerText(), /ending in \/v1/);
  await screenshotsAtSizes(page, artifacts, "browser-provider-form-protocol");
  await form.getByLabel("Protocol").selectOption("ollama");
  assert.equal(await url.inputValue(), "http://127.0.0.1:11434");
  assert.match(await form.locator(".hint").first().innerText(), /without \/v1/);
  await url.fill("http://127.0.0.1:5000/v1");
  await form.getByLabel("Protocol").selectOption("open_ai_compatible");
  assert.equal(await url.inputValue(), "http://127.0.0.1:5000/v1");
  assert.deepEqual(await lowContrastButtons(page), []);
  await form.getByRole("button", { name: "Cancel" }).click();

  // Lab says nothing of tools; once its tool test passed, the badge says tools without a question mark.
  const lab = page.locator('.provider-row[data-provider="Lab"]');
  await lab.getByRole("button", { name: "Lab" }).click();
  const row = page.locator('.model-row[data-model="coder"]');
  await row.locator(".model-caps .tag", { hasText: "tools?" }).waitFor({ timeout: 30000 });
  assert.equal(await row.locator(".model-window").innerText(), "32,768 tokens");
  execFileSync("sqlite3", [
    database,
    `INSERT INTO model_checks (provider_id, model_id, tools_passed, detail, tested_at) VALUES ('${labId}', 'coder', 1, 'passed', '2026-01-01T00:00:00.000Z')`,
  ]);
  await page.getByRole("button", { name: "Refresh models" }).click();
  await row.locator(".model-caps .tag.cap-yes", { hasText: /^tools$/ }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("token counts read alike on the Team page and in the chat's meter", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/team`);
  await page.locator("#team-server").selectOption({ label: "Lab" });
  await page.locator('.team-row[data-model="coder"]', { hasText: "32,768 tokens" }).waitFor({ timeout: 30000 });
  assert.deepEqual(await lowContrastButtons(page), []);
  const chat = await ok("create_session", { workspaceId: workspace.id, providerId: labId, modelId: "coder", mode: "chat", access: "agent", skills: [] });
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${chat.id}`);
  await page.getByRole("button", { name: /^Context used: .* \/ 32,768 tokens/ }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a task's branch is one the workspace has: the form offers them and refuses another at once", { skip }, async () => {
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/tasks`);
  await page.getByRole("button", { name: "New task" }).click();
  const form = page.getByRole("form", { name: "New task" });
  await form.getByLabel("Workspace").selectOption(workspace.id);
  await form.getByLabel("Model server").selectOption({ label: "Lab" });
  const model = form.getByLabel("Model", { exact: true });
  await model.locator('option[value="coder"]').waitFor({ state: "attached", timeout: 30000 });
  await model.selectOption("coder");
  await form.getByLabel("Prompt").fill("Tidy the notes.");
  const branch = form.getByRole("combobox", { name: "Branch" });
  await branch.focus();
  const offered = form.getByRole("listbox", { name: "Suggestions for Branch" }).getByRole("option");
  await offered.first().waitFor();
  assert.deepEqual(await offered.allInnerTexts(), ["main", "topic"]);
  assert.equal(await form.locator("#task-branch-hint").innerText(), "The task switches to an existing branch of the workspace before it starts.");
  const queue = form.getByRole("button", { name: "Queue" });
  for (const wrong of ["task/ve", "topic two", "main.."]) {
    await branch.fill(wrong);
    assert.equal(await form.getByRole("alert").innerText(), `The workspace has no branch named ${wrong}: pick one of its branches.`);
    assert.equal(await queue.isDisabled(), true);
  }
  await branch.fill("task/ve");
  await screenshotsAtSizes(page, artifacts, "browser-task-branch-refused");
  assert.deepEqual(await lowContrastButtons(page), []);
  await branch.fill("topic");
  assert.equal(await form.getByRole("alert").count(), 0);
  await queue.click();
  await form.waitFor({ state: "detached" });
  const tasks = await ok("list_tasks", {});
  assert.deepEqual(tasks.map((t) => t.branch), ["topic"]);

  // An Ollama model without tool support cannot work a task, and the form says so.
  await page.getByRole("button", { name: "New task" }).click();
  await form.getByLabel("Model server").selectOption({ label: "Home Ollama" });
  await model.locator('option[value="llama3:latest"]').waitFor({ state: "attached", timeout: 30000 });
  await model.selectOption("llama3:latest");
  assert.equal(
    await form.getByRole("alert").innerText(),
    "The server reports that llama3:latest cannot call tools, and a task works through them: pick a model that can.",
  );
  assert.deepEqual(problems, []);
  await page.close();
});
