// The discovery view in Debian's Chromium against the real core (tavlen-invoke) and a
// scripted Ollama server on 127.0.0.1: a search finds it, and Add then Save makes it a
// model server. Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/discovery_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { startCoreServer, startScripted, stopScripted } from "./core_server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const executablePath = process.env.TAVLEN_CHROMIUM ?? "/usr/bin/chromium";
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

let root;
let ollama;
let port;
let server;
let browser;

before(async () => {
  if (!invoke || !scripted) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-discovery-view-"));
  [ollama, port] = await startScripted(scripted, ["--preset", "ollama"]);
  const data = join(root, "data");
  mkdirSync(data);
  const env = { HOME: root, PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" };
  server = await startCoreServer(dist, invoke, data, env);
  const saved = JSON.parse(await server.call("update_settings", { patch: { discovery: { ports: [port] } } }));
  assert.ok(saved.ok, JSON.stringify(saved));
  browser = await chromium.launchPersistentContext(join(root, "profile"), {
    executablePath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (ollama) await stopScripted(ollama);
  if (root) rmSync(root, { recursive: true, force: true });
});

test("a search finds the Ollama server on this computer, and Add then Save makes it a model server", { skip: !invoke || !scripted }, async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(`${server.url}/#/providers`);
  await page.getByRole("link", { name: "Find servers" }).first().click();
  await page.getByRole("button", { name: "Search" }).click();

  const base = `http://127.0.0.1:${port}/`;
  const found = page.locator(`.discovery-endpoint[data-base-url="${base}"]`);
  await found.waitFor({ timeout: 30000 });
  const local = page.getByRole("region", { name: "This computer" });
  await local.getByText(`127.0.0.1 and ::1, ports ${port} · 1 checked · 1 found`).waitFor();
  await found.locator(".discovery-host").getByText("This computer").waitFor();
  await found.locator(".discovery-server").getByText("Ollama").waitFor();
  await found.getByText(base, { exact: true }).waitFor();
  const models = found.getByRole("list", { name: "Models of Ollama on This computer" });
  assert.ok((await models.locator("li").count()) > 0);

  await found.getByRole("button", { name: "Add Ollama on This computer" }).click();
  const form = page.getByRole("form", { name: "Add model server" });
  assert.equal(await form.getByLabel("Name").inputValue(), "Ollama on This computer");
  assert.equal(await form.getByLabel("Protocol").inputValue(), "ollama");
  assert.equal(await form.getByLabel(/Base URL/).inputValue(), base);
  await form.getByRole("button", { name: "Save" }).click();
  await found.getByText("added", { exact: true }).waitFor({ timeout: 15000 });

  const providers = JSON.parse(await server.call("list_providers", {})).ok;
  assert.equal(providers.length, 1);
  assert.equal(providers[0].name, "Ollama on This computer");
  assert.equal(providers[0].kind, "ollama");
  assert.equal(providers[0].base_url, base);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-discovery-core.png"), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});
