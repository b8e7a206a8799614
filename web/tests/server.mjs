// A scripted stand-in for the core behind remote access: it serves the built
// interface with the remote policy and answers commands from a small in-memory
// state, so the page can be driven in a real browser without the program.
// Run alone (`node tests/server.mjs DIST`) to look at the interface by hand.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

/** Debian's Chromium (or TAVLEN_CHROMIUM), headless at the window's size, on the given profile
 *  folder: a fresh one per run, so nothing from an earlier run can change what the page sees.
 *  `options.args` are further switches; the other options (viewport, isMobile, hasTouch) replace
 *  the context's own. */
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** What an axe-core audit of the page finds serious or critical, in the light and the dark theme, one
 *  line per finding; the page's theme is put back afterwards. */
export async function seriousAuditFindings(page) {
  await page.evaluate(axeSource);
  const before = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
  const found = [];
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
    for (const v of result.violations)
      if (v.impact === "serious" || v.impact === "critical") found.push(`${theme}: ${v.id}: ${v.help}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }
  await page.evaluate((t) => (t === null ? delete document.documentElement.dataset.theme : (document.documentElement.dataset.theme = t)), before);
  return found;
}

/** The buttons on the page whose text falls below a contrast of 4.5:1 against what lies behind them,
 *  in the light and the dark theme, at rest and under the pointer, one line per finding; disabled
 *  and hidden buttons are left out. The page's theme is put back afterwards. */
export async function lowContrastButtons(page) {
  const before = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
  const found = [];
  const buttons = page.locator("button, a.button, [role=button]");
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    const count = await buttons.count();
    for (let i = 0; i < count; i++) {
      const button = buttons.nth(i);
      if (!(await button.isVisible()) || (await button.isDisabled())) continue;
      const normal = await button.evaluate(contrastOf);
      await button.hover({ force: true });
      const hovered = await button.evaluate(contrastOf);
      for (const [state, ratio] of [["at rest", normal], ["hovered", hovered]])
        if (ratio !== null && ratio < 4.5) {
          const name = await button.evaluate((el) => el.getAttribute("aria-label") || el.textContent.trim() || el.className);
          found.push(`${theme}: "${name}" ${state}: ${ratio.toFixed(2)}:1`);
        }
    }
    await page.mouse.move(0, 0);
  }
  await page.evaluate((t) => (t === null ? delete document.documentElement.dataset.theme : (document.documentElement.dataset.theme = t)), before);
  return found;
}

// Runs in the page: the contrast of an element's text against the colours behind it, each layer's
// own transparency blended in; null for an element without text.
function contrastOf(el) {
  if (!el.textContent.trim()) return null;
  const parse = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return [r, g, b, a];
  };
  const over = (top, under) => [0, 1, 2].map((k) => top[k] * top[3] + under[k] * (1 - top[3])).concat(1);
  const layers = [];
  for (let at = el; at; at = at.parentElement) layers.push(parse(getComputedStyle(at).backgroundColor));
  let back = [255, 255, 255, 1];
  for (const layer of layers.reverse()) back = over(layer, back);
  const front = over(parse(getComputedStyle(el).color), back);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(front), lum(back)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export function launchChromium(profile, options = {}) {
  const { args = [], ...context } = options;
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.TAVLEN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", ...args],
    ...context,
  });
}

export const REMOTE_POLICY =
  "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self' data:; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2" };

export function defaultSettings() {
  return {
    theme: "system",
    restore_last_workspace: true,
    discovery: { ports: [11434, 1234, 8000, 8080, 1337], lan_enabled: false, lan_hosts: [], scan_subnet: false, tailscale_enabled: false },
    queue: { max_running: 3, max_per_provider: 1 },
    github: "none",
    onboarding_dismissed: false,
    agent_max_steps: 0,
    agent_confine_commands: true,
    team_max_jobs: 3,
    team_job_timeout_secs: 600,
    team_delegation: "balanced",
    expand_auto_applied: false,
    skills_catalog: true,
    remote_access: false,
    remote_port: 7247,
  };
}

// The repository of workspace w1: a modified tracked file and an untracked .env.
export function defaultGit() {
  return {
    branch: "main",
    branches: ["main", "topic"],
    files: [
      { path: "src/app.js", orig_path: null, staged: null, unstaged: "modified", untracked: false, conflicted: false, protection: null },
      { path: ".env", orig_path: null, staged: null, unstaged: null, untracked: true, conflicted: false, protection: "may contain secrets" },
    ],
    log: [{ hash: "a".repeat(40), short_hash: "aaaaaaa", subject: "First", author: "Ada", date: "2026-12-01T09:00:00+00:00" }],
  };
}

function gitCommands(state, emit) {
  const g = () => state.git;
  const changed = (workspaceId) => emit({ version: 1, event: { type: "git_changed", workspace_id: workspaceId } });
  const refuse = (message) => ({ error: { code: "invalid_input", message } });
  const guard = (paths, allowProtected) => {
    if (allowProtected) return null;
    const hit = g().files.find((f) => paths.includes(f.path) && f.protection);
    return hit ? refuse(`${hit.path}: ${hit.protection}, so it needs your confirmation`) : null;
  };
  return {
    git_status: () => ({
      ok: { is_repo: true, prefix: "", branch: g().branch, upstream: "origin/main", ahead: g().log.length - 1, behind: 0, files: g().files },
    }),
    git_log: () => ({ ok: g().log }),
    git_branches: () => ({ ok: g().branches.map((name) => ({ name, current: name === g().branch, upstream: name === "main" ? "origin/main" : null })) }),
    git_diff: ({ path, untracked }) =>
      ({ ok: untracked ? `diff --git a/${path} b/${path}\n--- /dev/null\n+++ b/${path}\n@@ -0,0 +1 @@\n+KEY=1\n` : `diff --git a/${path} b/${path}\n@@ -1 +1 @@\n-old\n+new\n` }),
    git_stage: ({ workspaceId, paths, allowProtected }) => {
      const refused = guard(paths, allowProtected);
      if (refused) return refused;
      for (const f of g().files)
        if (paths.includes(f.path)) Object.assign(f, { staged: f.untracked ? "added" : f.unstaged, unstaged: null, untracked: false });
      changed(workspaceId);
      return { ok: null };
    },
    git_unstage: ({ workspaceId, paths }) => {
      for (const f of g().files)
        if (paths.includes(f.path)) Object.assign(f, f.staged === "added" ? { staged: null, untracked: true } : { unstaged: f.staged, staged: null });
      changed(workspaceId);
      return { ok: null };
    },
    git_commit: ({ workspaceId, message, allowProtected }) => {
      const staged = g().files.filter((f) => f.staged);
      const refused = guard(staged.map((f) => f.path), allowProtected);
      if (refused) return refused;
      if (!message.trim()) return refuse("write a commit message");
      const n = g().log.length + 1;
      const commit = { hash: String(n).repeat(40).slice(0, 40), short_hash: String(n).repeat(7), subject: message.split("\n")[0], author: "Ada", date: "2026-12-16T09:00:00+00:00" };
      g().log.unshift(commit);
      g().files = g().files.filter((f) => !f.staged);
      changed(workspaceId);
      return { ok: commit };
    },
    git_switch_branch: ({ workspaceId, name, create }) => {
      if (create) g().branches.push(name);
      g().branch = name;
      changed(workspaceId);
      return { ok: null };
    },
  };
}

function merge(target, patch) {
  if (!target || typeof target !== "object" || Array.isArray(target) || !patch || typeof patch !== "object" || Array.isArray(patch)) return patch;
  const out = { ...target };
  for (const [k, v] of Object.entries(patch)) out[k] = merge(out[k], v);
  return out;
}

/** Answers a GET of the built interface with the remote policy, 404 outside it. */
export async function serveFile(dist, url, res) {
  const file = normalize(join(dist, url.pathname === "/" ? "/index.html" : url.pathname));
  if (!file.startsWith(normalize(dist))) {
    res.writeHead(404).end();
    return;
  }
  try {
    const data = await readFile(file);
    res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream", "content-security-policy": REMOTE_POLICY });
    res.end(data);
  } catch {
    res.writeHead(404).end();
  }
}

// The files of the stand-in workspace w1, by workspace-relative path. A text of null is a
// binary file.
export function defaultFiles() {
  return {
    "README.md": "# tavlen\n\nA desktop coding assistant.\n",
    ".env": "TOKEN=not-for-your-eyes\n",
    "src/main.rs": 'fn main() {\n    let greeting = "hello";\n    println!("{}", greeting);\n}\n',
    "src/lib/util.py": "def add(a, b):\n    return a + b\n",
    "assets/logo.png": null,
  };
}

const isSecret = (path) => /(^|\/)\.env$/.test(path);
const hashOf = (text) => `hash-${text.length}-${[...text].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7)}`;
const fail = (code, message) => ({ error: { code, message } });

export async function startServer(dist) {
  const state = {
    settings: defaultSettings(),
    files: defaultFiles(),
    open: ["w1"],
    workspaces: [
      { id: "w1", name: "tavlen", root_path: "/home/ada/src/tavlen", trust_level: "trusted", is_git_repo: true, git_enabled: true, created_at: "2026-12-01T09:00:00.000Z", last_opened_at: "2026-12-16T08:00:00.000Z" },
      { id: "w2", name: "notes", root_path: "/home/ada/notes", trust_level: "untrusted", is_git_repo: false, git_enabled: false, created_at: "2026-12-02T09:00:00.000Z", last_opened_at: "2026-12-15T08:00:00.000Z" },
    ],
    reports: [],
    subnetRanges: ["192.168.50.0/24", "10.20.30.0/24"],
    kernel: {},
    git: defaultGit(),
    calls: [],
    streams: new Set(),
  };
  const emit = (envelope) => {
    const text = typeof envelope === "string" ? envelope : JSON.stringify(envelope);
    for (const res of state.streams) res.write(`data: ${text}\n\n`);
  };
  const commands = {
    app_info: () => ({ ok: { version: "0.3.9", data_dir: "/home/ada/.local/share/com.tavlen.desktop", schema_version: 30, ...state.kernel } }),
    get_settings: () => ({ ok: state.settings }),
    remote_status: () => ({ ok: { enabled: false, starting: false, url: null, error: null } }),
    subnet_ranges: () => ({ ok: state.subnetRanges }),
    github_status: () => ({ ok: { source: state.settings.github, login: null, error: null } }),
    update_settings: ({ patch }) => {
      if (!patch || typeof patch !== "object" || Array.isArray(patch)) return { error: { code: "invalid_input", message: "settings changes must be an object" } };
      const next = merge(state.settings, patch);
      if (next.remote_port < 1024 && next.remote_port !== state.settings.remote_port)
        return { error: { code: "invalid_input", message: `the remote access port must be between 1024 and 65535, not ${next.remote_port}` } };
      state.settings = next;
      emit({ version: 1, event: { type: "settings_changed", settings: next } });
      return { ok: next };
    },
    list_workspaces: () => ({ ok: state.workspaces }),
    ...gitCommands(state, emit),
    open_workspaces: () => ({ ok: state.open.map((id) => state.workspaces.find((w) => w.id === id)).filter(Boolean) }),
    find_workspaces: ({ ids }) => ({ ok: ids.map((id) => state.workspaces.find((w) => w.id === id)).filter(Boolean) }),
    open_workspace: ({ id }) => {
      const ws = state.workspaces.find((w) => w.id === id);
      if (!ws) return fail("not_found", "workspace is not in the recent list");
      if (!state.open.includes(id)) state.open.push(id);
      emit({ version: 1, event: { type: "workspace_opened", workspace: ws } });
      return { ok: ws };
    },
    open_workspace_path: ({ path }) => {
      const ws = state.workspaces.find((w) => w.root_path === path);
      if (!ws) return fail("not_found", `does not exist: ${path}`);
      return commands.open_workspace({ id: ws.id });
    },
    close_workspace: ({ id }) => {
      if (state.open.includes(id)) {
        state.open = state.open.filter((x) => x !== id);
        emit({ version: 1, event: { type: "workspace_closed", id } });
      }
      return { ok: null };
    },
    remove_workspace: ({ id }) => {
      state.open = state.open.filter((x) => x !== id);
      const before = state.workspaces.length;
      state.workspaces = state.workspaces.filter((w) => w.id !== id);
      if (state.workspaces.length !== before) emit({ version: 1, event: { type: "workspace_removed", id } });
      return { ok: null };
    },
    list_dir: ({ workspaceId, path }) => {
      if (workspaceId !== "w1") return fail("not_found", "workspace not found");
      if (path in state.files) return fail("invalid_path", `invalid path: ${path}: not a folder`);
      const prefix = path === "" ? "" : `${path}/`;
      const children = new Map();
      for (const [file, text] of Object.entries(state.files)) {
        if (!file.startsWith(prefix)) continue;
        const rest = file.slice(prefix.length).split("/");
        const name = rest[0];
        const is_dir = rest.length > 1;
        children.set(name, { name, path: prefix + name, is_dir, size: is_dir ? 0 : (text ?? "xxxxxxxxxx").length, protected: !is_dir && isSecret(prefix + name) });
      }
      if (children.size === 0 && path !== "") return fail("not_found", `does not exist: ${path}`);
      const entries = [...children.values()].sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
      return { ok: entries };
    },
    read_file: ({ workspaceId, path }) => {
      if (workspaceId !== "w1") return fail("not_found", "workspace not found");
      if (!(path in state.files)) return fail("not_found", `file not found: ${path}`);
      const text = state.files[path];
      const size = (text ?? "xxxxxxxxxx").length;
      if (isSecret(path)) return { ok: { path, text: null, binary: false, too_large: false, protected: true, size, hash: "", bom: false } };
      if (text === null) return { ok: { path, text: null, binary: true, too_large: false, protected: false, size, hash: "hash-binary", bom: false } };
      return { ok: { path, text, binary: false, too_large: false, protected: false, size, hash: hashOf(text), bom: false } };
    },
    search_files: ({ query }) => {
      const matches = [];
      for (const [path, text] of Object.entries(state.files)) if (path.includes(query)) matches.push({ path, line: null, text: path });
      for (const [path, text] of Object.entries(state.files)) {
        if (text === null || isSecret(path)) continue;
        text.split("\n").forEach((line, i) => {
          if (line.includes(query)) matches.push({ path, line: i + 1, text: line.trim() });
        });
      }
      return { ok: { too_large: 0, matches, truncated: false } };
    },
    preview_patch: ({ changes }) => ({
      ok: {
        files: changes.map((c) => {
          const old = state.files[c.path] ?? "";
          const removed = old.split("\n").filter((l) => l !== "" && !c.new_content.split("\n").includes(l));
          const added = c.new_content.split("\n").filter((l) => l !== "" && !old.split("\n").includes(l));
          const diff = `--- a/${c.path}\n+++ b/${c.path}\n@@ -1 +1 @@\n${removed.map((l) => `-${l}\n`).join("")}${added.map((l) => `+${l}\n`).join("")}`;
          return { path: c.path, is_new: !(c.path in state.files), diff, additions: added.length, deletions: removed.length, read_only: false };
        }),
      },
    }),
    apply_patch: ({ workspaceId, changes }) => {
      const paths = changes.map((c) => c.path);
      for (const c of changes) {
        const current = state.files[c.path];
        const actual = current === undefined ? null : hashOf(current);
        if (actual !== c.expected_hash) {
          emit({ version: 1, event: { type: "files_changed", workspace_id: workspaceId, paths } });
          return fail("conflict", `${c.path} changed on disk since it was read; read it again`);
        }
      }
      for (const c of changes) state.files[c.path] = c.new_content;
      emit({ version: 1, event: { type: "files_changed", workspace_id: workspaceId, paths } });
      return { ok: { hashes: changes.map((c) => hashOf(c.new_content)) } };
    },
    list_crash_reports: () => ({ ok: state.reports }),
    report_ui_error: ({ message, detail }) => {
      const row = { name: `2026-12-16T08-00-00.000Z_${state.reports.length}-ui.log`, kind: "ui", created_at: "2026-12-16T08:00:00.000Z", text: `A Tavlen page hit an error\n\nError: ${message}\n\n${detail}\n`, seen: true };
      state.reports.unshift(row);
      return { ok: row };
    },
  };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname.startsWith("/api/invoke/")) {
      const name = decodeURIComponent(url.pathname.slice("/api/invoke/".length));
      let body = "";
      for await (const chunk of req) body += chunk;
      const args = JSON.parse(body || "{}");
      state.calls.push({ name, args, header: req.headers["x-tavlen"] });
      const handler = commands[name];
      const reply = handler ? handler(args) : { error: `Command ${name} not found` };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(reply));
      return;
    }
    if (req.method === "GET" && url.pathname === "/api/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      state.streams.add(res);
      req.on("close", () => state.streams.delete(res));
      return;
    }
    await serveFile(dist, url, res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    emit,
    /** Ends every open event stream, as a restarting program would. */
    dropStreams() {
      for (const res of state.streams) res.destroy();
      state.streams.clear();
    },
    close() {
      for (const res of state.streams) res.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await startServer(process.argv[2] ?? "dist");
  console.log(s.url);
}
