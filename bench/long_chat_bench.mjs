// Opening and scrolling a chat of a thousand messages (answers with code blocks, every fourth with a
// diff card) in Debian's Chromium against the real core (tavlen-invoke) and the scripted server program.
// Each of SAMPLES runs (5 by default, at least 5) starts a fresh browser on the home page, then opens
// the chat and times it from the route's change to the first frame drawn with the newest answer in it,
// and weighs what opening it added: the web page's processes' own memory (proportional set size, after
// a garbage collection on both sides) and the script heap. Median and spread (smallest-largest) of each.
// The last run then loads every older page and records a Chromium trace of a full scroll, top to bottom
// and back by the mouse wheel, and prints the longest task of the page's main thread (a frame cannot be
// drawn while one runs) and how many ran over 50 ms.
// Aims: opening under 300 ms, at most 30 MiB added, no task over 50 ms.
//
//   cmake --preset bench && cmake --build --preset bench --target tavlen-invoke tavlen-scripted-server tavlen_app_window
//   node bench/long_chat_bench.mjs
//
// TAVLEN_INVOKE, TAVLEN_SCRIPTED_SERVER and TAVLEN_WEB_DIST name other builds (the bench preset's by default).
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startChat, stopAll } from "../web/tests/core_server.mjs";
import { seedLongChat } from "../web/tests/long_chat.mjs";
import { labScript } from "../web/tests/model_stream.mjs";
import { launchChromium } from "../web/tests/server.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = join(root, "build/bench");
const invoke = process.env.TAVLEN_INVOKE ?? join(build, "testing/tavlen-invoke");
const scripted = process.env.TAVLEN_SCRIPTED_SERVER ?? join(build, "testing/tavlen-scripted-server");
const dist = resolve(process.env.TAVLEN_WEB_DIST ?? join(build, "src/app/window/web/dist"));
const SAMPLES = Math.max(5, Number(process.env.SAMPLES ?? 5));
const TURNS = 500;
const MiB = 1024 * 1024;

// The processes below `pid`, itself included.
function family(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // Gone since the listing.
    }
  }
  const out = [];
  for (const queue = [pid]; queue.length; ) {
    const p = queue.shift();
    out.push(p);
    queue.push(...(children.get(p) ?? []));
  }
  return out;
}

// The proportional set size of the browser's page processes (renderers), in bytes.
function rendererPss(browserPid) {
  let total = 0;
  for (const pid of family(browserPid)) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      const pss = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (pss) total += Number(pss[1]) * 1024;
    } catch {
      // Gone since the listing.
    }
  }
  return total;
}

// The browser process of a profile folder: the one started with it as its user data folder.
function browserPid(profile) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (args.includes(`--user-data-dir=${profile}`) && !args.some((a) => a.startsWith("--type="))) return Number(entry);
    } catch {
      // Gone since the listing.
    }
  }
  throw new Error(`no browser process for ${profile}`);
}

async function settled(page, cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await new Promise((done) => setTimeout(done, 300));
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "JSHeapUsedSize").value;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const figure = (name, xs, unit, digits, aim) =>
  console.log(`${name}: median ${median(xs).toFixed(digits)} ${unit} (${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)})   aim: ${aim}`);

// Loads every older page: at the top, "Show older messages" until it is gone.
async function loadAll(page, log) {
  const older = log.getByRole("button", { name: "Show older messages" });
  while (await older.count()) {
    await log.evaluate((el) => (el.scrollTop = 0));
    await older.click();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
  }
}

// A full scroll by the mouse wheel over the list, down from its top to its end and back up, with the
// page's main thread traced; gives the trace's events.
async function tracedScroll(page, cdp, log) {
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const complete = new Promise((done) => cdp.once("Tracing.tracingComplete", done));
  await log.evaluate((el) => (el.scrollTop = 0));
  const box = await log.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await cdp.send("Tracing.start", { categories: "devtools.timeline,toplevel", transferMode: "ReportEvents" });
  for (const direction of [1, -1]) {
    // Until three turns of the wheel in a row move nothing: the list's end (a smooth scroll may still
    // be on its way after one).
    for (let steps = 0, still = 0; steps < 5000 && still < 3; steps++) {
      const before = await log.evaluate((el) => el.scrollTop);
      await page.mouse.wheel(0, direction * 400);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      still = (await log.evaluate((el) => el.scrollTop)) === before ? still + 1 : 0;
    }
  }
  await cdp.send("Tracing.end");
  await complete;
  return events;
}

// The page's main thread tasks (durations in ms) in a trace.
function mainThreadTasks(events) {
  const main = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  return events
    .filter((e) => e.ph === "X" && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && main.has(`${e.pid}:${e.tid}`))
    .map((e) => (e.dur ?? 0) / 1000);
}

const started = {};
try {
  started.root = mkdtempSync(join(tmpdir(), "tavlen-long-chat-bench-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  const { session, workspace, database } = await startChat(started, {
    dist, invoke, scripted, root: started.root, script: labScript(["coder"], [], 4_000_000), repo,
  });
  seedLongChat(database, session.id, TURNS);
  const chat = `#/workspace/${encodeURIComponent(workspace.id)}/chats/${encodeURIComponent(session.id)}`;
  const newest = `long-${String(TURNS - 1).padStart(4, "0")}-a`;

  const opens = [], added = [], heap = [];
  let tasks = [];
  for (let run = 0; run < SAMPLES; run++) {
    const profile = join(started.root, `profile-${run}`);
    const browser = await launchChromium(profile);
    try {
      const page = await browser.newPage();
      const cdp = await browser.newCDPSession(page);
      await cdp.send("Performance.enable");
      await page.goto(`${started.server.url}/#/`);
      await page.getByRole("heading").first().waitFor();
      if (await page.locator("[data-message]").count()) throw new Error("the home page shows a chat");
      const pid = browserPid(profile);
      const heapBefore = await settled(page, cdp);
      const pssBefore = rendererPss(pid);
      opens.push(
        await page.evaluate(
          ({ chat, newest }) =>
            new Promise((done) => {
              const start = performance.now();
              location.hash = chat;
              const look = () => {
                if (document.querySelector(`[data-message="${newest}"]`)?.textContent.includes("ends here."))
                  requestAnimationFrame(() => done(performance.now() - start));
                else requestAnimationFrame(look);
              };
              requestAnimationFrame(look);
            }),
          { chat, newest },
        ),
      );
      heap.push((await settled(page, cdp)) - heapBefore);
      added.push(rendererPss(pid) - pssBefore);
      if (run === SAMPLES - 1) {
        const log = page.getByRole("log", { name: "Messages" });
        await loadAll(page, log);
        tasks = mainThreadTasks(await tracedScroll(page, cdp, log));
      }
    } finally {
      await browser.close();
    }
  }
  console.log(`a chat of ${2 * TURNS} messages, ${SAMPLES} runs`);
  figure("open", opens, "ms", 0, "under 300 ms");
  figure("memory added (page processes' PSS)", added.map((b) => b / MiB), "MiB", 1, "at most 30 MiB");
  figure("script heap added", heap.map((b) => b / MiB), "MiB", 1, "-");
  const longest = tasks.length ? Math.max(...tasks) : 0;
  console.log(
    `full scroll: ${tasks.length} main-thread tasks, longest ${longest.toFixed(1)} ms, ${tasks.filter((t) => t > 50).length} over 50 ms   aim: none over 50 ms`,
  );
} finally {
  await stopAll(started);
  if (started.root) rmSync(started.root, { recursive: true, force: true });
}
