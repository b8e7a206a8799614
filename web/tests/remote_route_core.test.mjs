// Remote access end to end: the real core (tavlen-invoke) serves its command route, its event stream and
// the interface on 127.0.0.7 as if that were its tailnet address (the Tailscale stand-in says so, and
// --tailnet-range lets loopback peers play the user's devices). Plain HTTP clients on 127.0.0.8 check the
// route and the stream; Debian's Chromium, with box.tailnet.test resolving to 127.0.0.7, opens the URL
// remote_status gives and uses Tavlen through it, at desktop size and as a phone.
// Usage: TAVLEN_INVOKE=path TAVLEN_TAILSCALE_STANDIN=path TAVLEN_SCRIPTED_SERVER=path
//        node --test tests/remote_route_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { addScriptedProvider, startCoreServer, startScripted, stopAll } from "./core_server.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;
const standin = process.env.TAVLEN_TAILSCALE_STANDIN;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;
const skip = !invoke || !standin || !scripted;

const LIMIT = 2097152;
const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const modelScript = {
  routes: [
    { method: "GET", path: "/v1/models", answers: [], default: { body: { object: "list", data: [{ id: "coder", object: "model", owned_by: "x" }] } } },
    {
      method: "POST",
      path: "/v1/chat/completions",
      answers: [],
      default: {
        headers: { "Content-Type": "text/event-stream" },
        framing: "chunked",
        actions: [{ write: chunk({ content: "Hello from " }) }, { write: chunk({ content: "far away." }) }, { write: chunk({}, "stop") }, { write: "data: [DONE]\n\n" }],
      },
    },
  ],
};

let root;
let project;
let server;
let model;
let modelPort;
let port;
let url;
const events = [];

function freePort() {
  return new Promise((done) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.7", () => {
      const { port: p } = probe.address();
      probe.close(() => done(p));
    });
  });
}

async function waitFor(check, what, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function setRemote(on) {
  const reply = JSON.parse(await server.call("update_settings", { patch: { remote_access: on, remote_port: port } }));
  assert.ok(reply.ok, JSON.stringify(reply));
  if (on) await waitFor(async () => JSON.parse(await server.call("remote_status", {})).ok.url, "the remote URL");
}

/** One request from 127.0.0.8 with Host 127.0.0.7:P; resolves with status, headers and body text. */
function send(method, path, { headers = {}, body } = {}) {
  return new Promise((done, fail) => {
    const req = request({ host: "127.0.0.7", port, localAddress: "127.0.0.8", method, path, headers, agent: false }, (res) => {
      const parts = [];
      res.on("data", (c) => parts.push(c));
      res.on("end", () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
    });
    req.on("error", fail);
    req.end(body);
  });
}

const post = (name, body, headers = { "x-tavlen": "1" }) =>
  send("POST", `/api/invoke/${encodeURIComponent(name)}`, { headers: { "content-type": "application/json", ...headers }, body });

/** An open event stream from 127.0.0.8: what has arrived so far, and whether it ended. */
function openStream() {
  return new Promise((done, fail) => {
    const stream = { text: "", ended: false, headers: null, status: 0 };
    const req = request({ host: "127.0.0.7", port, localAddress: "127.0.0.8", path: "/api/events", agent: false }, (res) => {
      stream.status = res.statusCode;
      stream.headers = res.headers;
      stream.close = () => req.destroy();
      res.on("data", (c) => (stream.text += c));
      res.on("end", () => (stream.ended = true));
      res.on("error", () => (stream.ended = true));
      done(stream);
    });
    req.on("error", fail);
    req.end();
  });
}

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), "tavlen-remote-route-"));
  const steer = join(root, "steer");
  const bin = join(root, "bin");
  mkdirSync(steer);
  mkdirSync(bin);
  symlinkSync(resolve(standin), join(bin, "tailscale"));
  writeFileSync(join(steer, "status.stdout"), JSON.stringify({ BackendState: "Running", Self: { TailscaleIPs: ["127.0.0.7"], UserID: 42, DNSName: "box.tailnet.test." } }));
  // The plain clients bind 127.0.0.8; Chromium connects from 127.0.0.1. Both are the user's devices.
  for (const peer of ["127.0.0.8", "127.0.0.1"]) writeFileSync(join(steer, `whois-${peer}.stdout`), JSON.stringify({ Node: { Tags: null }, UserProfile: { ID: 42 } }));
  project = join(root, "project");
  mkdirSync(join(project, "src"), { recursive: true });
  writeFileSync(join(project, "README.md"), "# Far project\n");
  writeFileSync(join(project, "src", "main.c"), "int main(void) { return 0; }\n");
  const git = (...args) => execFileSync("git", ["-c", "user.name=Ada", "-c", "user.email=ada@example.invalid", ...args], { cwd: project });
  git("init", "-q", "-b", "main");
  git("add", ".");
  git("commit", "-q", "-m", "A project to reach from afar");
  writeFileSync(join(project, "README.md"), "# Far project\n\nChanged on the desk, seen on the phone.\n");
  writeFileSync(join(root, "model.json"), JSON.stringify(modelScript));
  [model, modelPort] = await startScripted(scripted, [join(root, "model.json")]);
  const data = join(root, "data");
  mkdirSync(data);
  const env = { HOME: root, PATH: `${bin}:${process.env.PATH}`, TAVLEN_STANDIN_DIR: steer, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" };
  server = await startCoreServer(dist, invoke, data, env, { args: ["--tailnet-range", "127.0.0.0/8"], onEvent: (text) => events.push(text) });
  port = await freePort();
  await setRemote(true);
  url = JSON.parse(await server.call("remote_status", {})).ok.url;
  assert.equal(url, `http://box.tailnet.test:${port}`);
});

after(async () => {
  await stopAll({ server, model, root });
});

test("the command route checks where a call comes from and keeps desktop-only commands to the window", { skip }, async () => {
  const own = `http://127.0.0.7:${port}`;
  const cases = [
    { name: "desktop only", command: "reveal_path", headers: { "x-tavlen": "1" }, status: 200,
      body: '{"error":{"code":"invalid_input","message":"reveal_path only works in the desktop window"}}' },
    { name: "no x-tavlen", command: "app_info", headers: { origin: own }, status: 403, body: "Cross-site request refused" },
    { name: "own name in capitals", command: "app_info", headers: { "x-tavlen": "1", origin: `http://BOX.TAILNET.TEST:${port}` }, status: 200 },
    { name: "https", command: "app_info", headers: { "x-tavlen": "1", origin: `https://127.0.0.7:${port}` }, status: 403, body: "Cross-site request refused" },
    { name: "null", command: "app_info", headers: { "x-tavlen": "1", origin: "null" }, status: 403, body: "Cross-site request refused" },
    { name: "another port", command: "app_info", headers: { "x-tavlen": "1", origin: "http://127.0.0.7:1" }, status: 403, body: "Cross-site request refused" },
    { name: "no origin", command: "app_info", headers: { "x-tavlen": "1" }, status: 200 },
  ];
  for (const c of cases) {
    const reply = await post(c.command, JSON.stringify({ workspaceId: "w", path: "a" }), c.headers);
    assert.equal(reply.status, c.status, c.name);
    if (c.body) assert.equal(reply.body, c.body, c.name);
    if (c.status === 200 && !c.body) assert.ok(JSON.parse(reply.body).ok, `${c.name}: ${reply.body}`);
  }
});

test("bodies: empty, exactly the limit, one byte more, not JSON; unknown names; keys sorted at every level", { skip }, async () => {
  const info = await post("app_info", "");
  assert.equal(info.status, 200);
  assert.equal(info.headers["content-type"], "application/json");
  const ok = JSON.parse(info.body).ok;
  assert.equal(typeof ok.version, "string");
  assert.deepEqual(Object.keys(ok), Object.keys(ok).sort());

  // A change set of exactly 2,097,152 bytes writes its whole file; one byte more is refused unread.
  const opened = JSON.parse((await post("open_workspace_path", JSON.stringify({ path: project }))).body).ok;
  const bodyOf = (content) => JSON.stringify({ workspaceId: opened.id, changes: [{ path: "big.txt", expected_hash: null, new_content: content }] });
  const content = "a".repeat(LIMIT - bodyOf("").length);
  const exact = bodyOf(content);
  assert.equal(Buffer.byteLength(exact), LIMIT);
  const applied = await post("apply_patch", exact);
  assert.equal(applied.status, 200);
  assert.ok(JSON.parse(applied.body).ok, applied.body.slice(0, 300));
  assert.equal(statSync(join(project, "big.txt")).size, content.length);
  const over = await post("apply_patch", bodyOf(content + "b"));
  assert.equal(over.status, 413);
  assert.equal(over.body, "Failed to buffer the request body: length limit exceeded");

  const broken = await post("app_info", "{");
  assert.equal(broken.status, 400);
  assert.match(broken.body, /line 1/);
  assert.deepEqual(await post("nope", "").then((r) => [r.status, r.body]), [200, '{"error":"Command nope not found"}']);
  const status = await post("remote_status", "");
  assert.equal(status.body, `{"ok":{"enabled":true,"error":null,"starting":false,"url":"http://box.tailnet.test:${port}"}}`);
});

test("the event stream carries each envelope tavlen-invoke prints, from its subscription on, and ends when remote access stops", { skip }, async () => {
  const first = await openStream();
  assert.equal(first.status, 200);
  assert.equal(first.headers["content-type"], "text/event-stream");
  assert.equal(first.headers["cache-control"], "no-cache");
  assert.equal(first.headers["content-length"], undefined);

  const settingsEvent = async (theme) => {
    const before = events.length;
    const reply = await post("update_settings", JSON.stringify({ patch: { theme } }));
    assert.ok(JSON.parse(reply.body).ok, reply.body);
    return waitFor(() => events.slice(before).find((e) => e.includes('"settings_changed"') && e.includes(`"theme":"${theme}"`)), `settings_changed ${theme}`);
  };
  const early = await settingsEvent("light");
  const second = await openStream();
  const late = await settingsEvent("dark");
  await waitFor(() => second.text.includes(late), "the second stream's event");
  assert.equal(second.text, `data: ${late}\n\n`);
  await waitFor(() => first.text.includes(late), "the first stream's events");
  assert.ok(first.text.startsWith(`data: ${early}\n\n`), first.text);

  await setRemote(false);
  await waitFor(() => first.ended && second.ended, "both streams to end", 5000);
  await setRemote(true);
});

function watchProblems(page, problems) {
  page.on("pageerror", (err) => problems.push(String(err)));
  page.on("console", (msg) => {
    // While remote access is off, a retry of the page's event stream is refused: Chromium logs that
    // itself, and the page's own answer to it ("Disconnected, retrying…") is what the test checks.
    if (msg.text().includes("net::ERR_CONNECTION_REFUSED")) return;
    if (msg.type() === "error" || msg.type() === "warning") problems.push(`${msg.type()}: ${msg.text()}`);
  });
}

const resolverRule = () => [`--host-resolver-rules=MAP box.tailnet.test 127.0.0.7`];

test("a browser opens the remote URL as it stands and uses Tavlen through it, following changes live", { skip }, async () => {
  const browser = await launchChromium(join(root, "profile-desktop"), { args: resolverRule() });
  try {
    const problems = [];
    const page = await browser.newPage();
    watchProblems(page, problems);
    await page.goto(`${url}/#/settings`);
    const line = page.getByTestId("remote-status");
    await line.getByRole("link", { name: url }).waitFor({ timeout: 15000 });
    await page.getByText("Connected", { exact: true }).waitFor();

    // No picker away from the window: the folder is opened by its typed path.
    await page.goto(`${url}/#/`);
    assert.equal(await page.getByRole("button", { name: "Choose a folder…" }).count(), 0);
    await page.getByLabel("Folder path").fill(project);
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.getByRole("button", { name: "README.md" }).waitFor();
    await page.getByRole("button", { name: "src" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Show in file manager" }).count(), 0);

    // A chat's reply streams into the page.
    const provider = await addScriptedProvider(server, modelPort, "Far model");
    const ws = JSON.parse(await server.call("open_workspaces", {})).ok.find((w) => w.root_path === project);
    const chat = JSON.parse(await server.call("create_session", { workspaceId: ws.id, providerId: provider.id, modelId: "coder", mode: "chat", access: "none", skills: [] })).ok;
    await page.goto(`${url}/#/workspace/${encodeURIComponent(ws.id)}/chats/${chat.id}`);
    const box = page.getByLabel("Message to the model");
    await box.fill("Say hello");
    await box.press("Enter");
    await page.getByRole("log", { name: "Messages" }).getByText("Hello from far away.").waitFor({ timeout: 30000 });

    // A theme chosen in one page reaches another page through its stream, and the core says so too.
    const other = await browser.newPage();
    watchProblems(other, problems);
    await other.goto(`${url}/#/`);
    await other.getByText("Connected", { exact: true }).waitFor();
    const before = events.length;
    await page.goto(`${url}/#/settings`);
    const next = (await page.evaluate(() => document.documentElement.dataset.theme)) === "dark" ? "light" : "dark";
    await page.getByLabel("Theme").selectOption(next);
    await waitFor(async () => (await other.evaluate(() => document.documentElement.dataset.theme)) === next, "the theme in the other page");
    // The stream may be quicker than the driver's own line.
    await waitFor(() => events.slice(before).some((e) => e.includes('"settings_changed"') && e.includes(`"theme":"${next}"`)), "tavlen-invoke's settings_changed");

    // Remote access off: the page says it lost Tavlen; on again, it comes back and reads what changed meanwhile.
    await setRemote(false);
    await other.getByText("Disconnected, retrying…").waitFor({ timeout: 10000 });
    const meanwhile = next === "dark" ? "light" : "dark";
    assert.ok(JSON.parse(await server.call("update_settings", { patch: { theme: meanwhile } })).ok);
    await setRemote(true);
    await other.getByText("Connected", { exact: true }).waitFor({ timeout: 30000 });
    await waitFor(async () => (await other.evaluate(() => document.documentElement.dataset.theme)) === meanwhile, "the resynced theme");
    mkdirSync(artifacts, { recursive: true });
    await other.screenshot({ path: join(artifacts, "remote-desktop-reconnected.png") });

    // Turning remote access off from a remote page asks first: that page is cut off with it.
    await page.reload();
    await page.getByTestId("remote-status").getByRole("link", { name: url }).waitFor({ timeout: 15000 });
    const toggle = page.getByLabel("Offer Tavlen to your other devices on your Tailscale network");
    await waitFor(() => toggle.isChecked(), "the switch showing remote access on");
    const remoteOn = async () => JSON.parse(await server.call("remote_status", {})).ok.enabled;
    await toggle.click();
    const ask = page.getByRole("dialog", { name: "Turn off remote access?" });
    await ask.waitFor();
    assert.equal(await toggle.isChecked(), true);
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await remoteOn(), true);
    await toggle.click();
    await ask.getByRole("button", { name: "Turn off" }).click();
    await other.getByText("Disconnected, retrying…").waitFor({ timeout: 10000 });
    assert.equal(await remoteOn(), false);
    await setRemote(true);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});

test("as a phone: no sideways scrolling, navigation through the menu button, nothing that needs the desktop", { skip }, async () => {
  const browser = await launchChromium(join(root, "profile-phone"), {
    args: resolverRule(),
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
    deviceScaleFactor: 2,
  });
  try {
    const problems = [];
    const page = await browser.newPage();
    watchProblems(page, problems);
    const ws = JSON.parse(await server.call("open_workspaces", {})).ok.find((w) => w.root_path === project);
    mkdirSync(artifacts, { recursive: true });
    const fits = () =>
      page.evaluate(() => {
        const main = document.querySelector(".main");
        return document.documentElement.scrollWidth <= window.innerWidth && main.scrollWidth <= main.clientWidth;
      });
    const views = [
      ["home", "/#/", () => page.getByLabel("Folder path").waitFor()],
      ["workspace", `/#/workspace/${encodeURIComponent(ws.id)}`, () => page.getByRole("button", { name: "README.md" }).waitFor()],
      ["git", `/#/workspace/${encodeURIComponent(ws.id)}/git`, () => page.getByText("A project to reach from afar").waitFor()],
      ["settings", "/#/settings", () => page.getByLabel("Theme").waitFor()],
    ];
    for (const [name, path, shown] of views) {
      await page.goto(`${url}${path}`);
      await shown();
      await page.screenshot({ path: join(artifacts, `remote-phone-${name}.png`) });
      assert.ok(await fits(), `${name} scrolls sideways`);
      for (const label of ["Choose a folder…", "Show in file manager", "Show in folder", "Open folder"])
        assert.equal(await page.getByRole("button", { name: label, exact: true }).count(), 0, `${name}: ${label}`);
    }

    // The sidebar waits behind the menu button, and choosing a place folds it again.
    const nav = page.getByRole("navigation", { name: "Workspaces" });
    assert.equal(await nav.count(), 0);
    const menu = page.getByRole("button", { name: "Menu" });
    const box = await menu.boundingBox();
    assert.ok(box.width >= 40 && box.height >= 40, JSON.stringify(box));
    await menu.tap();
    await nav.waitFor();
    await page.screenshot({ path: join(artifacts, "remote-phone-menu.png") });
    await nav.getByRole("link", { name: "Model servers" }).tap();
    await nav.waitFor({ state: "detached" });
    await page.waitForURL(/#\/providers/);
    await menu.tap();
    // A workspace opens at its last chat; its files are where the touch targets are checked.
    await nav.getByRole("link", { name: ws.name }).tap();
    await nav.waitFor({ state: "detached" });
    await page.waitForURL(new RegExp(`#/workspace/${encodeURIComponent(ws.id)}`));
    await page.goto(`${url}/#/workspace/${encodeURIComponent(ws.id)}`);
    await page.getByRole("button", { name: "README.md" }).waitFor();
    const small = await page.evaluate(() =>
      [...document.querySelectorAll(".main button, .main select, .main a.button")]
        .filter((e) => e.offsetParent !== null)
        .map((e) => [e.textContent.trim() || e.getAttribute("aria-label"), e.getBoundingClientRect().height])
        .filter(([, h]) => h < 40),
    );
    assert.deepEqual(small, []);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
