// The discovery view in Debian's Chromium against the real core (tavlen-invoke) and a
// scripted Ollama server on 127.0.0.1: a search finds it, and Add then Save makes it a
// model server. Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/discovery_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { coreEnv, openPage, startCoreServer, startScripted, stopAll, stopScripted } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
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
  const env = coreEnv(root);
  server = await startCoreServer(dist, invoke, data, env);
  const saved = JSON.parse(await server.call("update_settings", { patch: { discovery: { ports: [port] } } }));
  assert.ok(saved.ok, JSON.stringify(saved));
  browser = await launchChromium(join(root, "profile"));
});

after(() => stopAll({ browser, server, model: ollama, root }));

test("a search finds the Ollama server on this computer, and Add then Save makes it a model server", { skip: !invoke || !scripted }, async () => {
  const { page, problems } = await openPage(browser);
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
  // The host says where it is; no tag says it again.
  assert.equal((await found.innerText()).match(/this computer/gi).length, 1);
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

test("listed hosts and tailnet peers get blocks of their own, and a source switched off links to its switch", { skip: !invoke || !scripted }, async () => {
  // A peer of the tailnet serves Ollama on 127.0.0.22; the stand-in tailscale program answers the status.
  const [peer, peerPort] = await startScripted(scripted, ["--preset", "ollama"], "127.0.0.22");
  const home = join(root, "home2");
  const bin = join(home, "bin");
  const steer = join(home, "steer");
  mkdirSync(bin, { recursive: true });
  mkdirSync(steer);
  const standIn = join(dirname(invoke), "tailscale-standin");
  writeFileSync(join(bin, "tailscale"), `#!/bin/sh\nTAVLEN_STANDIN_DIR='${steer}' exec '${standIn}' "$@"\n`, { mode: 0o755 });
  const node = (name, ip, online = true) => ({ HostName: name, TailscaleIPs: [ip], Online: online });
  writeFileSync(
    join(steer, "status.stdout"),
    JSON.stringify({ BackendState: "Running", Peer: { k1: node("beta", "127.0.0.22"), k2: node("gamma", "127.0.0.23"), k3: node("laptop", "127.0.0.24", false) } }),
  );
  const data = join(home, "data");
  mkdirSync(data);
  const env = { HOME: home, PATH: `${bin}:${process.env.PATH}`, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" };
  const core = await startCoreServer(dist, invoke, data, env);
  try {
    const patch = { discovery: { ports: [peerPort], lan_enabled: true, lan_hosts: ["127.0.0.4", "gpu:8080"], tailscale_enabled: true } };
    assert.ok(JSON.parse(await core.call("update_settings", { patch })).ok);
    const { page, problems } = await openPage(browser);
    await page.goto(`${core.url}/#/discovery`);
    await page.getByRole("button", { name: "Search" }).click();

    const found = page.locator(`.discovery-endpoint[data-base-url="http://127.0.0.22:${peerPort}/"]`);
    await found.waitFor({ timeout: 30000 });
    assert.equal(await found.locator(".discovery-host").textContent(), "beta");
    assert.equal(await found.locator(".discovery-from").textContent(), "Tailscale");
    for (const name of ["This computer", "Local network", "Tailscale"]) await page.getByRole("region", { name }).waitFor();
    const lan = page.getByRole("region", { name: "Local network" });
    assert.equal(
      await lan.locator(".discovery-note").textContent(),
      "skipped gpu:8080: enter just a host name or IP address; 127.0.0.4: nothing answered on these ports",
    );
    const tailnet = page.getByRole("region", { name: "Tailscale" });
    await tailnet.getByText(`2 online peers (beta, gamma), ports ${peerPort} · 2 checked · 1 found`).waitFor();
    assert.equal(await tailnet.locator(".discovery-note").textContent(), "1 offline peer skipped");
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, "browser-discovery-sources.png"), fullPage: true });

    // Switched off elsewhere: the page says so at once and its link lands on the switch.
    assert.ok(JSON.parse(await core.call("update_settings", { patch: { discovery: { lan_enabled: false } } })).ok);
    const off = page.getByRole("list", { name: "Sources switched off" }).locator('[data-source="lan"]');
    await off.getByText("The local network is not searched: it is switched off in the settings.").waitFor();
    await off.getByRole("link", { name: "Switch it on" }).click();
    await page.waitForFunction(() => document.activeElement?.id === "field-discovery.lan_enabled");
    assert.equal(await page.locator("#field-discovery\\.lan_enabled").isChecked(), false);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await core.close();
    await stopScripted(peer);
  }
});
