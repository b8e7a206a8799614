// The GitHub panel of Settings in Debian's Chromium against the real core (tavlen-invoke in a
// private session bus with its own keyring) and a scripted GitHub on 127.0.0.1: a rejected token
// is shown beside the field, a good one signs in, and Disconnect signs out.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/github_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startGitHubCore, stopScripted } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const json = { "Content-Type": "application/json; charset=utf-8" };
// The first token is refused, every later one belongs to octo.
const script = {
  routes: [
    {
      path: "/user",
      answers: [{ status: 401, headers: json, body: { message: "Bad credentials", documentation_url: "https://docs.github.com/rest" } }],
      default: { headers: json, body: { login: "octo", id: 1, type: "User", site_admin: false } },
    },
  ],
};

let root;
let github;
let server;
let browser;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-github-view-"));
  const scriptPath = join(root, "script.json");
  writeFileSync(scriptPath, JSON.stringify(script));
  ({ server, model: github } = await startGitHubCore(dist, invoke, scripted, root, [scriptPath]));
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (github) await stopScripted(github);
  if (root) rmSync(root, { recursive: true, force: true });
});

test("a rejected token shows its error, a good one signs in, Disconnect signs out", { skip: !invoke || !scripted }, async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(`${server.url}/#/settings`);
  const account = page.locator('[data-field="github_status"]');
  await account.getByText("Not connected").waitFor();

  const field = page.getByLabel("Personal access token");
  assert.equal(await field.getAttribute("type"), "password");
  await field.fill("ghp_refused");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  const refusal = page.locator('[data-field="github_token"] [role="alert"]');
  await refusal.waitFor();
  assert.equal(await refusal.textContent(), "GitHub rejected the token; sign in again");
  assert.equal(await field.inputValue(), "");
  await account.getByText("Not connected").waitFor();

  await field.fill("  ghp_good  ");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await account.getByText("Signed in as octo").waitFor();
  assert.match(await account.textContent(), /Connected with a personal access token/);
  await page.screenshot({ path: join(artifacts, "github-settings-signed-in.png") });

  // A reload asks the core again and still shows the account, never the token.
  await page.reload();
  await account.getByText("Signed in as octo").waitFor();
  assert.equal(await page.locator('input[type="password"]').count(), 0);

  await account.getByRole("button", { name: "Disconnect" }).click();
  await account.getByText("Not connected").waitFor();
  const settings = JSON.parse(await server.call("get_settings", {}));
  assert.equal(settings.ok.github, "none");
  assert.deepEqual(problems, []);
  await page.close();
});
