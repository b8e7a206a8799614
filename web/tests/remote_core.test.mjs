// The remote-access part of Settings in Debian's Chromium against the real core (tavlen-invoke), with the
// Tailscale stand-in first on PATH: switching it on shows Starting, then the URL; a stopped Tailscale shows
// its error. Usage: TAVLEN_INVOKE=path TAVLEN_TAILSCALE_STANDIN=path node --test tests/remote_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCoreServer } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const invoke = process.env.TAVLEN_INVOKE;
const standin = process.env.TAVLEN_TAILSCALE_STANDIN;

let root;
let steer;
let server;
let browser;

const status = (state) =>
  JSON.stringify({ BackendState: state, Self: { TailscaleIPs: ["127.0.0.7"], UserID: 42, DNSName: "box.tailnet.test." } });

function freePort() {
  return new Promise((done) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.7", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

before(async () => {
  if (!invoke || !standin) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-remote-view-"));
  steer = join(root, "steer");
  const bin = join(root, "bin");
  mkdirSync(steer);
  mkdirSync(bin);
  symlinkSync(standin, join(bin, "tailscale"));
  writeFileSync(join(steer, "status.stdout"), status("Running"));
  const data = join(root, "data");
  mkdirSync(data);
  const env = {
    HOME: root,
    PATH: `${bin}:${process.env.PATH}`,
    TAVLEN_STANDIN_DIR: steer,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "",
  };
  server = await startCoreServer(dist, invoke, data, env);
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("switching remote access on shows its URL, and a stopped Tailscale shows why it is not serving", { skip: !invoke || !standin }, async () => {
  const port = await freePort();
  const saved = JSON.parse(await server.call("update_settings", { patch: { remote_port: port } }));
  assert.ok(saved.ok, JSON.stringify(saved));
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(`${server.url}/#/settings`);
  const line = page.getByTestId("remote-status");
  await line.getByText("Off").waitFor();
  await page.getByLabel("Offer Tavlen to your other devices on your Tailscale network").click();
  await line.getByRole("link", { name: `http://box.tailnet.test:${port}` }).waitFor({ timeout: 15000 });

  writeFileSync(join(steer, "status.stdout"), status("Stopped"));
  const other = await freePort();
  const moved = JSON.parse(await server.call("update_settings", { patch: { remote_port: other } }));
  assert.ok(moved.ok, JSON.stringify(moved));
  await line.getByText("Tailscale is not connected (Stopped). Trying again every 15 s.", { exact: false }).waitFor({ timeout: 15000 });
  assert.deepEqual(problems, []);
  const off = JSON.parse(await server.call("update_settings", { patch: { remote_access: false } }));
  assert.ok(off.ok, JSON.stringify(off));
});
