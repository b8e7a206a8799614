// The Team page in Debian's Chromium against the real core (tavlen-invoke) and a scripted
// OpenAI-compatible server on 127.0.0.1: workers are added from the server's models, a leader is
// picked, a clashing nickname is refused next to its field, a job type is ticked and a worker's trust
// is reset; each worker shows the job types its model cannot take.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/team_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer, startScripted, addScriptedProvider, coreEnv, openPage, screenshotsAtSizes, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const listing = (ids) => ({ object: "list", data: ids.map((id) => ({ id, object: "model", owned_by: "me" })) });
const script = {
  routes: [{ path: "/v1/models", default: { headers: { "Content-Type": "application/json" }, body: listing(["ada", "bea", "cy", "text-embed"]) } }],
};

let root;
let model;
let server;
let browser;
let providerId;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-team-view-"));
  const scriptPath = join(root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  let port;
  [model, port] = await startScripted(scripted, [scriptPath]);
  const data = join(root, "data");
  mkdirSync(data);
  const env = coreEnv(root);
  server = await startCoreServer(dist, invoke, data, env);
  providerId = (await addScriptedProvider(server, port, "Lab")).id;
  // A model off the team already called "Boss": naming a worker so is refused.
  const setup = [
    `INSERT INTO model_profiles (provider_id, model_id, nickname) VALUES ('${providerId}', 'cy', 'Boss')`,
    `INSERT INTO trust_records (provider_id, model_id, job_type, level, runs, accepted_by_leader, total_latency_ms, timed_runs, streak, share, last_run_at) ` +
      `VALUES ('${providerId}', 'bea', 'code_task', 'trusted', 6, 5, 9000, 3, 4, 50, '2026-11-30T21:45:12.345Z')`,
  ];
  for (const sql of setup) execFileSync("sqlite3", [join(data, "tavlen.sqlite"), sql]);
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model, root }));

test("the team is built from a server's models, refusals show inline and trust is reset", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/team`);
  await page.getByText("No leader yet.").waitFor();

  await page.locator("#team-server").selectOption({ label: "Lab" });
  const row = (id) => page.locator(`.team-models li[data-model="${id}"]`);
  await row("ada").waitFor({ timeout: 30000 });
  await row("ada").getByRole("button", { name: "Add worker" }).click();
  await row("ada").getByText("Worker").waitFor();
  await row("bea").getByRole("button", { name: "Add worker" }).click();
  await row("bea").getByText("Worker").waitFor();
  await row("cy").getByRole("button", { name: "Make leader" }).click();
  await page.getByTestId("leader").getByText("Boss (cy)").waitFor();

  const ada = page.getByRole("region", { name: "Worker ada on Lab" });
  const bea = page.getByRole("region", { name: "Worker bea on Lab" });
  await ada.getByLabel("Nickname").fill("boss");
  await ada.getByRole("button", { name: "Save" }).click();
  await ada.getByRole("alert").getByText("cy on Lab is already called Boss").waitFor();
  await ada.getByLabel("Nickname").fill("Ace");
  await ada.getByRole("button", { name: "Save" }).click();
  await ada.getByRole("button", { name: "Save" }).and(page.locator(":disabled")).waitFor();
  assert.equal(await ada.getByRole("alert").count(), 0);

  await ada.getByLabel("Code review").check();
  await ada.getByLabel("Any job").and(page.locator(":not(:checked)")).waitFor();
  const config = JSON.parse(await server.call("team_config", {})).ok;
  assert.deepEqual(
    config.workers.map((w) => w.model_id),
    ["ada", "bea"],
  );
  assert.deepEqual(config.profiles.find((p) => p.model_id === "ada"), {
    provider_id: providerId,
    model_id: "ada",
    nickname: "Ace",
    assigned_jobs: ["review_diff"],
    direct_edits: false,
  });

  const trust = bea.locator('tr[data-job="code_task"]');
  await trust.getByText("trusted").waitFor();
  await trust.getByText("3.0 s").waitFor();
  // The table's twelve columns, the time of the last run among them, stay inside the worker's card.
  const inside = () =>
    trust.evaluate((row) => {
      const card = row.closest(".team-card").getBoundingClientRect();
      const box = row.closest(".team-trust");
      const last = row.lastElementChild.getBoundingClientRect();
      // What does not fit may scroll inside the card, but not run past its edge.
      return last.right <= card.right || (getComputedStyle(box).overflowX !== "visible" && box.getBoundingClientRect().right <= card.right);
    });
  await screenshotsAtSizes(page, artifacts, "browser-team-trust", async () => {
    await trust.scrollIntoViewIfNeeded();
    assert.equal(await inside(), true);
  });
  await bea.getByRole("button", { name: "Reset trust" }).click();
  await trust.getByText("probation").waitFor();
  await trust.getByText("100%").waitFor();

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-team-core.png"), fullPage: true });
  await bea.getByRole("button", { name: "Remove" }).click();
  await bea.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("each worker shows the job types its model cannot take", { skip: !invoke || !scripted }, async () => {
  const worker = (id) => ({ providerId, modelId: id });
  await server.call("set_team_worker", { ...worker("text-embed"), available: true });
  await server.call("set_worker_jobs", { ...worker("ada"), jobs: null });
  const { page, problems } = await openPage(browser);
  await page.goto(`${server.url}/#/team`);

  const embed = page.getByRole("region", { name: "Worker text-embed on Lab" }).getByRole("list", { name: "Cannot take" });
  await embed.locator("li").nth(7).waitFor({ timeout: 30000 });
  assert.equal(await embed.locator("li").count(), 8);
  assert.equal(await embed.getByText("it is not a chat model").count(), 8);
  await embed.locator('li[data-job="code_task"]').getByText("Code tasks").waitFor();

  const ada = page.getByRole("region", { name: "Worker ada on Lab" }).getByRole("list", { name: "Cannot take" });
  await ada.locator('li[data-job="find_usages"]').getByText("the job needs tools and it has not passed the tool test").waitFor();
  // The page points at its own Jobs switches, not at itself.
  await ada.locator('li[data-job="review_diff"]').getByText("(assign Code review to it under Jobs above to use it anyway)", { exact: false }).waitFor();
  assert.equal(await ada.getByText("on the Team page").count(), 0);
  assert.equal(await ada.locator("li").count(), 2);

  // Assigned the review, it is no longer asked to reason for it.
  await page.getByRole("region", { name: "Worker ada on Lab" }).getByLabel("Code review").check();
  await ada.waitFor({ state: "detached" });
  await page.screenshot({ path: join(artifacts, "browser-team-barriers.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});
