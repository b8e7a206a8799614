// Serves the built interface in front of the real core: every command goes to one
// headless tavlen-invoke on a data folder, and the events it prints go out on the
// event stream, so the page can be driven against real commands and a real repository.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { serveFile } from "./server.mjs";

/** `options.args` go to tavlen-invoke after its data folder (--github-api ORIGIN, say);
 *  `options.onEvent` sees the envelope text of every event line it prints;
 *  `options.secretService` runs it in a private session bus with an unlocked keyring of its
 *  own (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of `env` must then be folders of the test). */
export async function startCoreServer(dist, invoke, dataDir, env, options = {}) {
  const args = ["--data-dir", dataDir, ...(options.args ?? [])];
  const core = options.secretService
    ? spawn(
        "dbus-run-session",
        ["--", "sh", "-c", 'echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; exec "$0" "$@"', invoke, ...args],
        { env, stdio: ["pipe", "pipe", "inherit"] },
      )
    : spawn(invoke, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  const pending = [];
  const streams = new Set();
  createInterface({ input: core.stdout }).on("line", (line) => {
    if (line.startsWith("event ")) {
      options.onEvent?.(line.slice("event ".length));
      for (const res of streams) res.write(`data: ${line.slice("event ".length)}\n\n`);
      return;
    }
    pending.shift()?.(line);
  });
  // The driver answers each line before it reads the next, so replies come in call order.
  const call = (name, args) =>
    new Promise((resolve) => {
      pending.push(resolve);
      core.stdin.write(`${name}\t${JSON.stringify(args)}\n`);
    });

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname.startsWith("/api/invoke/")) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const reply = await call(decodeURIComponent(url.pathname.slice("/api/invoke/".length)), JSON.parse(body || "{}"));
      res.writeHead(200, { "content-type": "application/json" });
      res.end(reply);
      return;
    }
    if (req.method === "GET" && url.pathname === "/api/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    await serveFile(dist, url, res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    call,
    async close() {
      for (const res of streams) res.destroy();
      core.stdin.end();
      await new Promise((resolve) => core.on("exit", resolve));
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Starts the scripted model server program with its arguments (a script path, or --preset NAME)
 *  on a loopback address (127.0.0.1 unless `host` names another) and resolves with the child and its
 *  port once it listens. */
export function startScripted(program, args, host = "127.0.0.1") {
  const child = spawn(program, [...args, "--host", host], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolvePort, reject) => {
    child.on("exit", (code) => reject(new Error(`scripted server ended (${code})`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      const match = /^listening http:\/\/[^/]+:(\d+)\/$/.exec(line);
      if (!match) reject(new Error(`unexpected line ${line}`));
      else resolvePort([child, Number(match[1])]);
    });
  });
}

/** Ends a server from startScripted: its input closes and it exits. */
export async function stopScripted(child) {
  child.removeAllListeners("exit");
  child.stdin.end();
  await new Promise((done) => child.on("exit", done));
}

/** Ends a server from startScripted and resolves with the requests it recorded, oldest first, each as
 *  the program prints it (method, target, headers, body and the body's JSON as `json`). */
export async function stopScriptedRecording(child) {
  const lines = [];
  createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  await stopScripted(child);
  return lines.filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
}

/** The environment a test's core runs in: its own home folder, this PATH and the sanitizer options. */
export function coreEnv(home) {
  return { HOME: home, PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" };
}

/** Adds the scripted OpenAI-compatible server on 127.0.0.1:`port` as a model server and resolves with it. */
export async function addScriptedProvider(server, port, name) {
  const input = { name, kind: "open_ai_compatible", base_url: `http://127.0.0.1:${port}/v1`, allow_public: false };
  const reply = JSON.parse(await server.call("create_provider", { input }));
  if (!reply.ok) throw new Error(`create_provider: ${JSON.stringify(reply)}`);
  return reply.ok;
}

/** A new page that records the page's uncaught errors in `problems`. */
export async function openPage(browser) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  return { page, problems };
}

/** The core on a data folder under `root` with the scripted server run on `script` (written under
 *  `root`) as the model server "Lab", and the folder `repo` opened as a workspace. `started` gets the
 *  scripted server and the core as soon as each runs, so stopAll ends them even when a later step fails.
 *  Resolves with {providerId, workspace, database, ok}, `ok` calling a command and giving its ok value. */
export async function startLab(started, { dist, invoke, scripted, root, script, repo }) {
  writeFileSync(join(root, "script.json"), JSON.stringify(script));
  const [model, port] = await startScripted(scripted, [join(root, "script.json")]);
  started.model = model;
  const data = join(root, "data");
  mkdirSync(data);
  const server = await startCoreServer(dist, invoke, data, coreEnv(root));
  started.server = server;
  const ok = async (name, args) => {
    const reply = JSON.parse(await server.call(name, args));
    if (!("ok" in reply)) throw new Error(`${name}: ${JSON.stringify(reply)}`);
    return reply.ok;
  };
  const providerId = (await addScriptedProvider(server, port, "Lab")).id;
  const workspace = await ok("open_workspace_path", { path: repo });
  return { providerId, workspace, database: join(data, "tavlen.sqlite"), ok };
}

/** A chat on the model `modelId` of startLab's "Lab" with access agent; resolves with startLab's
 *  values and the chat as `session`. */
export async function startChat(started, options, modelId = "coder") {
  const lab = await startLab(started, options);
  const session = await lab.ok("create_session", { workspaceId: lab.workspace.id, providerId: lab.providerId, modelId, mode: "chat", access: "agent", skills: [] });
  return { ...lab, session };
}

/** A team's chat for the browser tests of delegated jobs: startLab, then `workers` joined to the team
 *  with lead as its leader and a chat on lead with access agent (and `approval` when given). Resolves
 *  with startLab's values and the chat as `session`. */
export async function startTeamChat(started, { workers = ["w1"], approval = null, ...options }) {
  const lab = await startLab(started, options);
  const { ok, providerId, workspace } = lab;
  for (const modelId of workers) await ok("set_team_worker", { providerId, modelId, available: true });
  await ok("set_team_leader", { leader: [providerId, "lead"] });
  const session = await ok("create_session", { workspaceId: workspace.id, providerId, modelId: "lead", mode: "chat", access: "agent", skills: [] });
  if (approval) await ok("set_session_approval", { sessionId: session.id, approval });
  return { ...lab, session };
}

/** Whether any part of the element of `locator` lies inside the visible part of the message list. */
export const inView = (locator) =>
  locator.evaluate((el) => {
    const list = el.closest(".chat-messages").getBoundingClientRect();
    const at = el.getBoundingClientRect();
    return at.bottom > list.top && at.top < list.bottom;
  });

/** Ends what a test file started: the browser, the core, the scripted server and the temporary folder. */
export async function stopAll({ browser, server, model, root }) {
  await browser?.close();
  await server?.close();
  if (model) await stopScripted(model);
  if (root) rmSync(root, { recursive: true, force: true });
}

/** The core for GitHub pages: the scripted server started with `scriptedArgs` (a script path or
 *  --preset github), and tavlen-invoke aimed at it in a private session bus with its own keyring, its
 *  home and data folders under `root`, with `coreArgs` after (--github-web ORIGIN). Resolves with the core, the scripted server's child and its port. */
export async function startGitHubCore(dist, invoke, scripted, root, scriptedArgs, coreArgs = []) {
  const [model, port] = await startScripted(scripted, scriptedArgs);
  const data = join(root, "data");
  for (const d of [data, join(root, "xdg-data"), join(root, "run")]) mkdirSync(d);
  chmodSync(join(root, "run"), 0o700);
  const env = {
    HOME: root,
    PATH: process.env.PATH,
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_RUNTIME_DIR: join(root, "run"),
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "",
  };
  const server = await startCoreServer(dist, invoke, data, env, { args: ["--github-api", `http://127.0.0.1:${port}`, ...coreArgs], secretService: true });
  return { server, model, port };
}

/** Screenshots of what the page shows now, at the window's usual size and at 900x600, in the light and
 *  the dark theme, saved as `{name}-{width}x{height}-{theme}.png` under `artifacts`; `before` (when
 *  given) runs after each change of size or theme, to bring the part shown back into view. The page's
 *  size and theme are put back afterwards. */
export async function screenshotsAtSizes(page, artifacts, name, before = null) {
  mkdirSync(artifacts, { recursive: true });
  const size = page.viewportSize();
  const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
  for (const [width, height] of [
    [1280, 820],
    [900, 600],
  ])
    for (const look of ["light", "dark"]) {
      await page.setViewportSize({ width, height });
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), look);
      await before?.();
      await page.screenshot({ path: join(artifacts, `${name}-${width}x${height}-${look}.png`) });
    }
  await page.setViewportSize(size);
  await page.evaluate((t) => (t === null ? delete document.documentElement.dataset.theme : (document.documentElement.dataset.theme = t)), theme);
}
