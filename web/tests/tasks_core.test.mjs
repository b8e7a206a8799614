// The task board in Debian's Chromium against the real core (tavlen-invoke), with a scripted
// OpenAI-compatible server on 127.0.0.1 that only lists its models. The queued tasks wait on an
// unfinished draft, so the queue never starts them.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/tasks_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer, startScripted, stopScripted } from "./core_server.mjs";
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
const createTask = async (title, extra = {}) =>
  ok(
    await server.call("create_task", {
      input: {
        workspace_id: workspace.id,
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
  const data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, { HOME: root, PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" });
  provider = ok(await server.call("create_provider", { input: { name: "Scripted", kind: "open_ai_compatible", base_url: `http://127.0.0.1:${port}/v1`, allow_public: false } }));
  workspace = ok(await server.call("open_workspace_path", { path: project }));
  hold = await createTask("Hold", { depends_on: [], draft: true });
  for (const title of ["Alpha", "Beta", "Gamma"]) await createTask(title);
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (model) await stopScripted(model);
  if (root) rmSync(root, { recursive: true, force: true });
});

test("tasks are created, moved, dragged, pinned and given a priority on the board, which follows the core", { skip: !invoke || !scripted }, async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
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

  await card("Write the release notes").dragTo(card("Alpha"));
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
