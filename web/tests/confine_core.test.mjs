// A command the project folder's confinement refused, in Debian's Chromium against the real core
// (tavlen-invoke) and the scripted server program on 127.0.0.1: a workspace Makefile that writes into the
// user's home fails under the kernel's confinement, its card says what kept it in and offers the run
// outside, which waits for Approve like any call that reaches outside and then succeeds; a command the
// checks refuse before it runs is named on its card; Settings → Agent says what git in a sub-folder
// workspace reads.
// Usage: TAVLEN_INVOKE=path TAVLEN_SCRIPTED_SERVER=path node --test tests/confine_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { openPage, startChat, stopAll } from "./core_server.mjs";
import { labScript, text as textWhen, toolCalls as toolCallsWhen } from "./model_stream.mjs";
import { launchChromium } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const invoke = process.env.TAVLEN_INVOKE;
const scripted = process.env.TAVLEN_SCRIPTED_SERVER;

const KEPT_INSIDE = "Tavlen keeps this command inside the project folder (Settings \u2192 Agent)";

// Answers taken in turn, whatever the request holds.
const anyRequest = ({ when_body_contains, ...answer }) => answer;
const text = (content) => anyRequest(textWhen("", content));
const toolCalls = (calls) => anyRequest(toolCallsWhen("", calls));

const script = labScript(
  ["coder"],
  [
    toolCalls([["c1", "run_command", { program: "make", args: ["-s", "bump"] }]]),
    text("The bump failed."),
    toolCalls([["c2", "run_command", { program: "sudo", args: ["make", "install"] }]]),
    text("That was refused."),
  ],
);

const started = {};
let ok;
let session;
let workspace;
let kernelConfines;

before(async () => {
  if (!invoke || !scripted) return;
  started.root = mkdtempSync(join(tmpdir(), "tavlen-confine-"));
  const repo = join(started.root, "project");
  mkdirSync(repo);
  // The core's home is the root: the recipe writes beside the project, outside it.
  writeFileSync(join(repo, "Makefile"), "bump:\n\ttouch $(HOME)/.textkit-last-bump\n");
  ({ ok, session, workspace } = await startChat(started, { dist, invoke, scripted, root: started.root, script, repo }));
  await ok("set_session_approval", { sessionId: session.id, approval: "bypass" });
  kernelConfines = (await ok("app_info", {})).kernel_confines_commands;
  started.browser = await launchChromium(join(started.root, "profile"));
});

after(() => stopAll(started));

test("a command the kernel kept inside says so, runs once outside after Approve, and a refused command is named", { skip: !invoke || !scripted }, async (t) => {
  if (!kernelConfines) return t.skip("this kernel offers no Landlock");
  const marker = join(started.root, ".textkit-last-bump");
  const { page, problems } = await openPage(started.browser);
  await page.goto(`${started.server.url}/#/workspace/${encodeURIComponent(workspace.id)}/chats/${session.id}`);
  const log = page.getByRole("log", { name: "Messages" });
  await page.getByLabel("Message to the model").waitFor();

  await ok("send_message", { sessionId: session.id, content: "Bump the version." });
  const bump = page.locator('.chat-action[data-status="done"]', { hasText: "make -s bump" });
  await bump.locator(".chat-action-result", { hasText: KEPT_INSIDE }).waitFor({ timeout: 30000 });
  const output = bump.locator(".chat-output-text");
  await output.waitFor();
  assert.ok((await output.innerText()).includes(KEPT_INSIDE), "the model reads the line too");
  assert.equal(existsSync(marker), false);
  await log.getByText("The bump failed.").waitFor({ timeout: 30000 });

  // A command the checks refuse before it runs: its card names the program and its arguments.
  await ok("send_message", { sessionId: session.id, content: "Install it." });
  const refused = page.locator('.chat-action[data-status="failed"]', { hasText: "Run sudo make install" });
  await refused.waitFor({ timeout: 30000 });
  await refused.getByText("sudo is never run by Tavlen").waitFor();
  await log.getByText("That was refused.").waitFor({ timeout: 30000 });

  // Run once outside: the card waits like any call that reaches outside, and nothing runs before Approve.
  await bump.getByRole("button", { name: "Run once outside the project" }).click();
  const waiting = page.locator('.chat-action[data-status="awaiting_approval"]', { hasText: "make -s bump" });
  await waiting.locator(".chat-outside").getByText("Run once outside the project").waitFor({ timeout: 30000 });
  assert.equal(existsSync(marker), false);
  await waiting.getByRole("button", { name: "Approve" }).click();
  const ran = page.locator('.chat-action[data-status="done"]', { hasText: "make -s bump" });
  await ran.locator(".chat-action-result", { hasText: "exit code 0" }).waitFor({ timeout: 30000 });
  assert.equal(existsSync(marker), true);
  assert.equal(await ran.getByRole("button", { name: "Run once outside the project" }).count(), 0);
  assert.equal(await ran.locator(".chat-action-result", { hasText: KEPT_INSIDE }).count(), 0);

  // Settings → Agent says what git reads in a workspace below its repository's top.
  await page.goto(`${started.server.url}/#/settings`);
  await page.getByTestId("subfolder-git").getByText("reads the whole repository through git").waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});
