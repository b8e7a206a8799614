// The skills view in Debian's Chromium against the real core (tavlen-invoke) and real git with no
// network: git reads https://skills.test/owner/ as a folder of bare repositories on this machine.
// Usage: TAVLEN_INVOKE=path node --test tests/skills_core.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { screenshotsAtSizes, startCoreServer } from "./core_server.mjs";
import { launchChromium, lowContrastButtons, seriousAuditFindings } from "./server.mjs";

const dist = resolve(process.env.TAVLEN_WEB_DIST ?? "dist");
const artifacts = resolve(process.env.TAVLEN_ARTIFACTS ?? "test-artifacts");
const invoke = process.env.TAVLEN_INVOKE;

let root;
let data;
let hold;
let release;
let server;
let browser;
const env = {};

before(async () => {
  root = mkdtempSync(join(tmpdir(), "tavlen-skills-view-"));
  const home = join(root, "home");
  const remotes = join(root, "remotes");
  mkdirSync(home);
  mkdirSync(remotes);
  writeFileSync(
    join(home, ".gitconfig"),
    `[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n[url "file://${remotes}/"]\n\tinsteadOf = https://skills.test/owner/\n`,
  );
  // A git in front of the real one that, while the hold file exists, keeps a clone waiting until the
  // release file appears, so the page can be seen while git works.
  const realGit = execFileSync("sh", ["-c", "command -v git"], { encoding: "utf8" }).trim();
  hold = join(root, "hold");
  release = join(root, "release");
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(
    join(bin, "git"),
    `#!/bin/sh\nfor a in "$@"; do\n  if [ "$a" = clone ] && [ -e '${hold}' ]; then\n    while [ ! -e '${release}' ]; do sleep 0.05; done\n    break\n  fi\ndone\nexec '${realGit}' "$@"\n`,
    { mode: 0o755 },
  );
  Object.assign(env, { HOME: home, PATH: `${bin}:${process.env.PATH}`, GIT_CONFIG_NOSYSTEM: "1", ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" });
  const work = join(root, "work");
  mkdirSync(join(work, "review"), { recursive: true });
  writeFileSync(join(work, "review", "SKILL.md"), "---\nname: Careful review\ndescription: Read a change line by line\n---\nBody\n");
  const git = (cwd, ...args) => execFileSync("git", args, { cwd, env });
  git(work, "init", "-q");
  git(work, "add", "-A");
  git(work, "commit", "-q", "-m", "Skills");
  git(root, "clone", "-q", "--bare", work, join(remotes, "team-skills.git"));

  data = join(root, "data");
  mkdirSync(data);
  server = await startCoreServer(dist, invoke, data, env);
  await server.call("app_info", {});
  browser = await launchChromium(join(root, "profile"));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

const ok = async (name, args) => {
  const reply = JSON.parse(await server.call(name, args));
  if (!("ok" in reply)) throw new Error(`${name}: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function openSkills() {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.goto(`${server.url}/#/skills`);
  await page.getByRole("heading", { name: "Skills", exact: true }).waitFor({ timeout: 15000 });
  return { page, problems };
}

test("a pack is installed from the form, a refused URL is explained at the field, and the pack is removed", { skip: !invoke }, async () => {
  const { page, problems } = await openSkills();
  const form = page.getByRole("form", { name: "Install from URL" });
  const field = form.getByLabel("Install from URL");

  await field.fill("http://skills.test/owner/team-skills.git");
  await form.getByRole("button", { name: "Install" }).click();
  const refusal = form.getByRole("alert");
  await refusal.waitFor();
  assert.equal(await refusal.textContent(), "use an https:// Git URL");
  assert.equal(await field.getAttribute("aria-invalid"), "true");
  assert.equal(await field.inputValue(), "http://skills.test/owner/team-skills.git");

  await field.fill("https://skills.test/owner/team-skills.git");
  writeFileSync(hold, "");
  await form.getByRole("button", { name: "Install" }).click();
  await form.getByRole("status").getByText("Cloning the repository…").waitFor();
  assert.equal(await form.getByRole("button").textContent(), "Installing…");
  assert.ok(await form.getByRole("button").isDisabled());
  assert.ok(await field.isDisabled());
  assert.equal(await form.getAttribute("aria-busy"), "true");
  writeFileSync(release, "");
  const pack = page.getByRole("region", { name: "team-skills" });
  await pack.waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.getElementById("skills-url").value === "");
  assert.equal(await form.getByRole("alert").count(), 0);
  const row = pack.locator('[data-skill="team-skills/review"]');
  assert.equal(await row.locator("td").nth(0).textContent(), "Careful review");
  assert.equal(await row.locator("td").nth(1).textContent(), "team-skills/review");
  assert.equal(await row.locator("td").nth(2).textContent(), "Read a change line by line");
  assert.equal(await pack.locator(".skills-source").textContent(), "https://skills.test/owner/team-skills.git");
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-skills-installed.png") });

  await pack.getByRole("button", { name: "Remove" }).click();
  const confirm = pack.getByRole("group", { name: "Remove team-skills" });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  assert.ok(existsSync(join(data, "skills", "team-skills")));
  await pack.getByRole("button", { name: "Remove" }).click();
  await confirm.getByRole("button", { name: "Remove pack" }).click();
  await pack.waitFor({ state: "detached" });
  await page.getByText("No skill packs yet.").waitFor();
  assert.ok(!existsSync(join(data, "skills", "team-skills")));
  assert.deepEqual(problems, []);
  await page.close();
});

test("the essentials pack installs as current and shows when it was changed on disk", { skip: !invoke }, async () => {
  let { page, problems } = await openSkills();
  const card = page.getByRole("region", { name: "Tavlen essentials" });
  // The first state shown after the install is the new one, never the answer from before it.
  const states = [];
  await page.exposeFunction("noteState", (text) => states.push(text));
  await page.evaluate(() => {
    const seen = (el) => el && window.noteState(el.textContent);
    new MutationObserver(() => seen(document.querySelector("[data-testid=essentials-state]"))).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await card.getByRole("button", { name: "Install" }).click();
  const state = card.getByTestId("essentials-state");
  await state.waitFor({ timeout: 15000 });
  assert.equal(await state.textContent(), "Current");
  assert.equal(states[0], "Current");
  await card.getByRole("button", { name: "Reinstall" }).waitFor();
  const pack = page.getByRole("region", { name: "tavlen-essentials" });
  assert.equal(await pack.locator(".skills-source").textContent(), "Built in");
  assert.equal(await pack.locator("[data-skill]").count(), 5);
  assert.deepEqual(problems, []);
  await page.close();

  appendFileSync(join(data, "skills", "tavlen-essentials", "README.md"), "\nMy note.\n");
  ({ page, problems } = await openSkills());
  const changed = page.getByRole("region", { name: "Tavlen essentials" }).getByTestId("essentials-state");
  await changed.waitFor({ timeout: 15000 });
  assert.equal(await changed.textContent(), "Changed since it was installed");
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-skills-essentials-changed.png") });

  // With a pack, its skills and the warning on screen, nothing serious for assistive technology.
  assert.deepEqual(await seriousAuditFindings(page), []);

  await page.getByRole("region", { name: "Tavlen essentials" }).getByRole("button", { name: "Reinstall" }).click();
  await page.getByRole("region", { name: "Tavlen essentials" }).getByText("Current", { exact: true }).waitFor({ timeout: 15000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the built-in brainstorming skill is listed, and a skill's text opens as a chat would load it", { skip: !invoke }, async () => {
  const { page, problems } = await openSkills();
  const builtIn = page.getByRole("region", { name: "Built in" });
  await builtIn.locator('[data-skill="brainstorming"]').waitFor({ timeout: 15000 });
  await builtIn.getByRole("button", { name: "Open the skill brainstorming" }).click();
  const dialog = page.getByRole("dialog", { name: "brainstorming" });
  await dialog.waitFor();
  // The dialog draws the same text a chat would load for the name.
  const guide = (await ok("read_skill", { id: "brainstorming" })).body;
  const words = (text) => text.replace(/[#*_`>-]/g, " ").split(/\s+/).filter(Boolean).join(" ");
  const shown = words(await dialog.locator(".skills-text").innerText());
  assert.ok(shown.length > 200 && shown.startsWith(words(guide).slice(0, 40)), shown.slice(0, 80));
  await screenshotsAtSizes(page, artifacts, "browser-skills-brainstorming-open");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  // An installed pack's skill opens the same way, with its id and description above its text.
  await page.getByRole("region", { name: "tavlen-essentials" }).getByRole("button", { name: /^Open the skill / }).first().click();
  const opened = page.getByRole("dialog");
  await opened.locator("code", { hasText: /^tavlen-essentials\// }).waitFor();
  assert.ok((await opened.locator(".skills-text").innerText()).trim().length > 0);
  await page.keyboard.press("Escape");
  assert.deepEqual(await lowContrastButtons(page), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a check shows how far a cloned pack is behind, Update brings it up to date, and a pack with its own commits is refused at the pack", { skip: !invoke }, async () => {
  const git = (cwd, ...args) => execFileSync("git", args, { cwd, env, encoding: "utf8" });
  const remotes = join(root, "remotes");
  const skill = (name) => `---\nname: ${name}\ndescription: About ${name}\n---\nBody\n`;
  // Two upstreams, each with a working clone the test pushes from.
  const pushers = {};
  for (const name of ["upd-skills", "own-skills"]) {
    const work = join(root, `${name}-work`);
    mkdirSync(join(work, "first"), { recursive: true });
    writeFileSync(join(work, "first", "SKILL.md"), skill("First"));
    git(root, "init", "-q", work);
    git(work, "add", "-A");
    git(work, "commit", "-q", "-m", "First");
    git(root, "clone", "-q", "--bare", work, join(remotes, `${name}.git`));
    git(work, "remote", "add", "origin", join(remotes, `${name}.git`));
    git(work, "fetch", "-q", "origin");
    git(work, "branch", "-q", "--set-upstream-to=origin/main");
    pushers[name] = work;
    await server.call("install_skill_pack", { url: `https://skills.test/owner/${name}.git` });
  }
  const push = (name, folder) => {
    const work = pushers[name];
    mkdirSync(join(work, folder), { recursive: true });
    writeFileSync(join(work, folder, "SKILL.md"), skill(folder));
    git(work, "add", "-A");
    git(work, "commit", "-q", "-m", folder);
    git(work, "push", "-q", "origin", "main");
  };
  push("upd-skills", "second");
  push("upd-skills", "third");
  push("own-skills", "upstream-only");
  const ownPack = join(data, "skills", "own-skills");
  writeFileSync(join(ownPack, "mine.md"), "mine\n");
  git(ownPack, "add", "mine.md");
  git(ownPack, "commit", "-q", "-m", "Mine");

  const { page, problems } = await openSkills();
  await page.getByRole("button", { name: "Check for updates" }).click();
  const upd = page.getByRole("region", { name: "upd-skills" });
  const own = page.getByRole("region", { name: "own-skills" });
  await upd.getByTestId("update-state").waitFor({ timeout: 30000 });
  assert.equal(await upd.getByTestId("update-state").textContent(), "2 new commits");
  assert.equal(await own.getByTestId("update-state").textContent(), "1 new commit");

  await upd.getByRole("button", { name: "Update" }).click();
  await upd.getByText("Pulled 2 commits").waitFor({ timeout: 30000 });
  assert.equal(await upd.locator("[data-skill]").count(), 3);
  assert.equal(await upd.getByRole("button", { name: "Update" }).count(), 0);

  await own.getByRole("button", { name: "Update" }).click();
  const refusal = own.getByTestId("update-error");
  await refusal.waitFor({ timeout: 30000 });
  assert.equal(
    await refusal.textContent(),
    "git failed: this pack has commits of its own, which an update would throw away; nothing was changed. Remove the pack and install it again to get the latest version",
  );
  assert.ok(existsSync(join(ownPack, "mine.md")));
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "browser-skills-updates.png") });
  assert.deepEqual(problems, []);
  await page.close();
});
