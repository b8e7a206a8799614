// The task board in Debian's Chromium against the real core (tavlen-invoke), with a scripted
// OpenAI-compatible server on 127.0.0.1 that lists its models and keeps a chat reply and a task running.
// The other queued tasks wait on an unfinished draft, so the queue never starts them.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/tasks_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer, startScripted, addScriptedProvider, coreEnv, openPage, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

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
      // The chat's reply and the task's each say a word and then hang until they are stopped.
      answers: ["Look around", "Do Runner"].map((asked) => ({
        when_body_contains: asked,
        headers: { "Content-Type": "text/event-stream" },
        framing: "chunked",
        actions: [{ write: `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "Working" }, finish_reason: null }] })}\n\n` }, { stall: true }],
      })),
    },
  ],
};

let root;
let model;
let server;
let browser;
let workspace;
let provider;
let hold;

const ok = (reply) => {
  const parsed = JSON.parse(reply);
  assert.ok("ok" in parsed, reply);
  return parsed.ok;
};
const board = async () => ok(await server.call("list_tasks", {}));
const createTask = async (title, extra = {}, where = workspace) =>
  ok(
    await server.call("create_task", {
      input: {
        workspace_id: where.id,
        title,
        prompt: `Do ${title}`,
        provider_id: provider.id,
        model_id: "coder",
        access: "edit",
        approval: "manual",
        priority: 50,
        depends_on: hold ? [hold.id] : [],
        draft: false,
        ...extra,
      },
    }),
  );

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-tasks-view-"));
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  let port;
  [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  const project = join(root, "project");
  mkdirSync(project);
  mkdirSync(join(root, "second"));
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, coreEnv(root));
  provider = await addScriptedProvider(server, port, "Scripted");
  workspace = ok(await server.call("open_workspace_path", { path: project }));
  hold = await createTask("Hold", { depends_on: [], draft: true });
  for (const title of ["Alpha", "Beta", "Gamma"]) await createTask(title);
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("tasks are created, moved, dragged, pinned and given a priority on the board, which follows the core", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  // Tall enough that a drag from the last queued card to the first needs no scrolling on the way.
  await page.setViewportSize({ width: 1400, height: 1600 });
  await page.goto(`${server.url}/#/workspace/${encodeURIComponent(workspace.id)}`);
  await page.getByRole("main").getByRole("link", { name: "Tasks", exact: true }).click();
  const queued = page.getByRole("region", { name: "Queued" });
  const cards = queued.getByRole("article");
  const card = (title) => queued.getByRole("article", { name: title, exact: true });
  await card("Gamma").waitFor({ timeout: 15000 });
  await page.getByRole("region", { name: "Draft" }).getByRole("article", { name: "Hold" }).waitFor();
  // The column shows the core's order of the workspace's queued tasks.
  const shownOrder = async () => cards.evaluateAll((list) => list.map((a) => a.getAttribute("aria-label")));
  const coreOrder = async () => (await board()).filter((t) => t.status === "queued").map((t) => t.title);
  const settled = async (want) => {
    await page.waitForFunction(
      (titles) => JSON.stringify([...document.querySelectorAll('section[aria-label="Queued"] article')].map((a) => a.getAttribute("aria-label"))) === JSON.stringify(titles),
      want,
    );
    assert.deepEqual(await coreOrder(), want);
  };

  // A blank title comes from the prompt's first line with words; a blank prompt is refused at the form.
  await page.getByRole("button", { name: "New task" }).click();
  const form = page.getByRole("form", { name: "New task" });
  await form.getByLabel("Model server").selectOption({ label: "Scripted" });
  await form.getByLabel("Model", { exact: true }).selectOption("coder");
  assert.match(await form.getByLabel("Title").getAttribute("placeholder"), /prompt/);
  await form.getByLabel("Prompt").fill("  \n");
  await form.getByRole("button", { name: "Queue" }).click();
  await form.getByRole("alert").getByText("describe what the task should do").waitFor();
  await form.getByLabel("Prompt").fill("\n  Write the release notes  \nfor 2.0");
  await form.getByRole("checkbox", { name: /Hold/ }).check();
  await form.getByRole("button", { name: "Queue" }).click();
  await card("Write the release notes").waitFor();
  await form.waitFor({ state: "detached" });
  await settled(["Alpha", "Beta", "Gamma", "Write the release notes"]);
  assert.match(await card("Write the release notes").innerText(), /Waits on: Hold/);

  await card("Gamma").getByRole("button", { name: "Move up" }).click();
  await settled(["Alpha", "Gamma", "Beta", "Write the release notes"]);

  await card("Write the release notes").locator(".task-title").dragTo(card("Alpha").locator(".task-title"));
  await settled(["Write the release notes", "Alpha", "Gamma", "Beta"]);

  await card("Beta").getByRole("button", { name: "Pin" }).click();
  await card("Beta").getByText("Pinned").waitFor();
  await settled(["Beta", "Write the release notes", "Alpha", "Gamma"]);

  await card("Alpha").getByLabel("Priority").fill("80");
  await card("Alpha").getByRole("button", { name: "Set" }).click();
  await page.waitForFunction(() => document.querySelector('article[aria-label="Alpha"] button[type="submit"]')?.disabled === true);
  assert.equal((await board()).find((t) => t.title === "Alpha").priority, 80);
  assert.equal(await card("Alpha").getByLabel("Priority").inputValue(), "80");

  // A task made by another client shows up without a reload.
  await createTask("From elsewhere");
  await card("From elsewhere").waitFor();

  mkdirSync(artifacts, { recursive: true });
  await page.evaluate(() => document.querySelector("main").scrollTo(0, 0));
  await page.screenshot({ path: join(artifacts, "browser-tasks-board.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test("pause, resume, queue, cancel, retry and delete from the cards, with the history, a stale card's refusal and the busy mark", { skip: !invoke || !scripted }, async () => {
  const second = ok(await server.call("open_workspace_path", { path: join(root, "second") }));
  const wait = await createTask("Wait", { depends_on: [], draft: true }, second);
  const on = { depends_on: [wait.id] };
  await createTask("Sketch", { ...on, draft: true }, second);
  await createTask("Steady", on, second);
  const dep = await createTask("Dep", on, second);
  await createTask("After", { depends_on: [wait.id, dep.id] }, second);
  const stale = await createTask("Stale", on, second);

  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/tasks/${encodeURIComponent(second.id)}`);
  const column = (name) => page.getByRole("region", { name });
  const card = (column_, title) => column(column_).getByRole("article", { name: title, exact: true });
  await card("Queued", "Stale").waitFor({ timeout: 15000 });

  await card("Queued", "Steady").getByRole("button", { name: "Pause" }).click();
  await card("Paused", "Steady").waitFor();
  await card("Paused", "Steady").getByRole("button", { name: "Resume" }).click();
  await card("Queued", "Steady").waitFor();
  await card("Draft", "Sketch").getByRole("button", { name: "Queue" }).click();
  await card("Queued", "Sketch").waitFor();
  await card("Queued", "Steady").getByRole("button", { name: "Cancel" }).click();
  await card("Finished", "Steady").getByText("Cancelled").waitFor();
  await card("Finished", "Steady").getByRole("button", { name: "Retry" }).click();
  await card("Queued", "Steady").waitFor();
  await card("Queued", "Steady").getByRole("button", { name: "History" }).click();
  const notes = card("Queued", "Steady").getByRole("list", { name: "History of Steady" }).locator(".task-history-note");
  await notes.first().waitFor();
  assert.deepEqual(await notes.allInnerTexts(), ["created", "paused by the user", "queued by the user", "cancelled by the user", "retry requested by the user"]);

  // Deleting a task names the queued tasks that wait on it; they pause.
  await card("Queued", "Dep").getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("group", { name: "Delete Dep" });
  assert.match(await confirm.innerText(), /“After” will pause/);
  await confirm.getByRole("button", { name: "Delete task" }).click();
  await card("Paused", "After").waitFor();
  assert.equal(await column("Queued").getByRole("article", { name: "Dep" }).count(), 0);

  // A card that missed a change shows the core's refusal where it was clicked. The change is written
  // behind the core's back once the board has read the deletion's events.
  await page.waitForTimeout(500);
  execFileSync("sqlite3", [join(root, "data", "tavlen.sqlite"), `UPDATE tasks SET status = 'completed', finished_at = '2026-12-17T00:00:00.000Z' WHERE id = '${stale.id}'`]);
  await card("Queued", "Stale").getByRole("button", { name: "Pause" }).click();
  await card("Queued", "Stale").getByRole("alert").getByText("only queued or running tasks can be paused").waitFor();

  // The busy mark of the workspace follows a running reply.
  const heading = column("Queued").getByRole("group", { name: "second" }).getByRole("heading");
  assert.equal(await heading.getByText("Busy").count(), 0);
  const chat = ok(await server.call("create_session", { workspaceId: second.id, providerId: provider.id, modelId: "coder", mode: "chat", access: "ask", skills: [] }));
  ok(await server.call("send_message", { sessionId: chat.id, content: "Look around" }));
  await heading.getByText("Busy").waitFor({ timeout: 15000 });
  ok(await server.call("cancel_generation", { sessionId: chat.id }));
  await heading.getByText("Busy").waitFor({ state: "detached", timeout: 15000 });

  // And a running task: the queue starts one that waits on nothing, and Cancel on its card stops it.
  await createTask("Runner", { depends_on: [] }, second);
  await card("Running", "Runner").waitFor({ timeout: 15000 });
  await heading.getByText("Busy").waitFor({ timeout: 15000 });
  await card("Running", "Runner").getByRole("button", { name: "Cancel" }).click();
  await card("Finished", "Runner").getByText("Cancelled").waitFor({ timeout: 15000 });
  await heading.getByText("Busy").waitFor({ state: "detached", timeout: 15000 });

  mkdirSync(artifacts, { recursive: true });
  await page.evaluate(() => document.querySelector("main").scrollTo(0, 0));
  await page.screenshot({ path: join(artifacts, "browser-tasks-status.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});
