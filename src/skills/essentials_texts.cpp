/*
 * Holds the built-in skill pack as text inside the program and hands it out as one constant table.
 * Each entry pairs a path below the pack's folder with the whole content of that file: first the
 * README, then five skills in folders of their own. The skills share one shape: front matter with
 * a name equal to the folder and a description, an empty line, then a body under a level-one
 * heading. The table is only read, so callers need no lock and no set-up call. Changing a single
 * byte makes copies installed earlier count as not current.
 */
#include "skills/essentials.hpp"

// The built-in pack's files, byte for byte as they are written to disk: LF line ends, no byte-order mark.
namespace tavlen::skills {

// The texts are raw literals, so quotes, backslashes and backticks stand for themselves and need
// no escape. A text starts directly after the opening parenthesis, which makes its first byte the
// "#" or "-" of the first line, and it closes on a line of its own, which gives the final line
// feed the tests ask for. A note put between the delimiters would become part of the installed
// file. The one sequence a text cannot contain is a closing parenthesis followed by the word text
// and a double quote, because that ends the literal.
const std::array<EssentialsFile, 6>& essentials_files() {
    // The number six is part of the type and is repeated in the header's declaration. A seventh
    // entry does not compile until both are changed, while a missing one would compile and leave
    // an entry with empty path and text at the end. A new or renamed skill also touches the table
    // in the README text and the row in the tests, which match by position and byte count. The
    // outer braces belong to std::array, the inner ones to the array it wraps. Being a local
    // static, the table is set up once, even when several threads make the first call together.
    static const std::array<EssentialsFile, 6> files = {{
        {"README.md", R"text(# Tavlen essentials

Five short, concrete skills for everyday coding work, written for Tavlen and for local models: each one uses Tavlen's own tool names and keeps its steps small. They sit next to the Superpowers pack (brainstorming, planning, TDD, debugging, review) and cover what it leaves out.

| Skill | Use it when |
|---|---|
| codebase-onboarding | you start work in a repository you have not read yet |
| safe-refactoring | you change how code is shaped, not what it does |
| security-review | you review a change for vulnerabilities before a commit |
| dependency-upgrades | you update packages, libraries or the toolchain |
| commits-and-prs | you write a commit message or a pull request description |

Tavlen installs this pack from its own copy, with no network. The skill files are plain SKILL.md files, so any tool that reads that format can use them.
)text"},
        {"codebase-onboarding/SKILL.md", R"text(---
name: codebase-onboarding
description: Use when starting work in a repository or part of one you have not read yet, before the first change, so you change the right file and run the right checks.
---

# Codebase onboarding

Learn the layout before the first change. A few minutes of reading saves a wrong edit in the wrong file, and a check that proves nothing because it never ran the code you changed.

## Steps

1. List the top level with `workspace_list`. Note the languages, the build files and the main folders, and which of them hold sources, tests and generated files.
2. Read the guide files: the README, contributing notes, AGENTS.md and the docs folders. When they say how to work here, follow them over your own habits.
3. Find the build, test and lint commands in the build files (package.json, Makefile, CMakeLists.txt, pyproject.toml, Cargo.toml and the like). Prefer the commands the project already wires up over ones you would write yourself.
4. Find the entry point of the part you will change: run `workspace_search` on a name from the task, such as a function, a message text, an error or a setting.
5. Follow one path end to end, from where it starts to where it ends, and read the tests that cover it. Note where the data comes from and where it goes.
6. Learn the local style from the files around your change: naming, error handling, logging, how tests are written and where they live.
7. Check the starting point with `git_status`, so you know which changes were there before yours. When the tests are quick, run them once so you know what already fails.

## Before you start changing

Name in two or three lines what will change, which tests cover it and which command checks it. If you cannot, read more first: a short, honest plan beats a long guess.

## Don't

- Read the whole repository; read what the task touches, and what calls it or tests it.
- Edit a file you have not read yet, even for a one-line change or a rename.
- Assume a framework, a command or a folder layout; check it in the files.
- Start a long build or an install just to learn the layout; the build files tell you the same.
)text"},
        {"safe-refactoring/SKILL.md", R"text(---
name: safe-refactoring
description: Use when changing how code is structured without changing what it does - renaming, extracting, moving, splitting or simplifying - so behaviour stays the same and every step can be checked.
---

# Safe refactoring

A refactoring changes the shape of code, never its behaviour, and each step proves it. Small steps that stay green are faster than one big step you then have to debug.

## Before you start

- Name the goal in one sentence, for example "move the parsing out of the handler into its own module".
- Find the tests that cover the code and run them. When none do, add a test that pins today's behaviour first, even behaviour that looks wrong.
- Find every caller with `workspace_search`: direct calls, but also names in strings, configuration and documentation.

## Steps

1. Make one small change: one rename, one extraction, one move.
2. Run the tests.
3. On red, undo the change and take a smaller step. Do not fix forward, ever.
4. Repeat until the goal is reached.

## Rules

- Never mix a refactoring with a fix or a feature. Note the bug you find and fix it separately.
- Keep public names, signatures and outputs unless you were asked to change them; then update every caller in the same step.
- Touch nothing you were not asked to touch, however tempting the cleanup looks.
- Prefer mechanical changes to rewrites.
- Delete code only when a search shows it is unused.
- Keep each step small enough that its diff can be read in a minute.

## Done when

The tests pass, `git_diff` shows only structural changes, and the change can be told in one line. When a step changed behaviour after all, say so instead of hiding it in the refactoring.
)text"},
        {"security-review/SKILL.md", R"text(---
name: security-review
description: Use when reviewing a change for vulnerabilities before it is committed - code that handles input, files, commands, queries, authentication, secrets or network calls.
---

# Security review

Read the change as an attacker would: every value that comes from outside is hostile until the code proves otherwise.

## Steps

1. Get the change with `git_diff` and read each changed function whole, not only the changed lines. Use `workspace_search` to open the helpers it calls.
2. Trace every entry of untrusted input to where it is used: request data, files, arguments, the environment, model output and answers from other services. Note where each one is checked, and whether the check runs before every use.
3. Check each use against the list below, one item at a time, in order. Start with the code that touches the outside: it is where attacks arrive.
4. Report each finding with its file, line, impact and a concrete fix. Order the findings by impact. Say "no issues found" only after you went through the whole list.

## Check for

- Injection: SQL, shell commands, templates, HTML, regular expressions built from input.
- Path traversal: a file name from outside that can leave its folder through "..", an absolute path or a symbolic link.
- Missing authorization: an action that does not check who asks for it, or checks only in the interface. Look at every new route, command and handler.
- Secrets in code, configuration, test data or logs, or sent to a model or another service.
- Unsafe deserialization of outside data: formats that can build any object or run code while they load.
- Weak cryptography: home-made schemes, old hashes, fixed keys or nonces, random numbers that are not meant for secrets.
- Error handling that leaks details to the caller or fails open.
- Missing resource limits: sizes, counts, depth of recursion, time-outs, and loops an attacker can make endless.
- New dependencies: who maintains them, how widely they are used, what they pull in and what they run when they install.

## Don't

- Report style as security; it hides the findings that matter.
- Call something safe because it is internal; internal callers change.
- Put real secrets in the report; name where they are instead.
- Stop at the first finding; a change often has more than one.
)text"},
        {"dependency-upgrades/SKILL.md", R"text(---
name: dependency-upgrades
description: Use when updating packages, libraries or a toolchain version - one upgrade at a time, with its changelog read and the tests run after each.
---

# Dependency upgrades

One upgrade at a time, so that when something breaks you know which upgrade broke it.

## Before you start

- Run the tests on the current versions and note what already fails, so old failures are not blamed on the upgrade.
- List what is outdated with the project's own tool, or read it from the manifest. Note which dependencies are direct and which come in through others.
- Order by risk: patch, then minor, then major. Majors come last, one at a time. Security fixes may jump the queue; say so when they do.

## For each upgrade

1. Read the changelog for every version you skip, not only the newest one. Look for breaking changes, removed features and new minimum versions.
2. Change one dependency in the manifest and let the package manager update the lock file; never edit a lock file by hand, not even for a conflict.
3. Fix what the changelog says breaks; find the uses with `workspace_search`.
4. Build and test. On green, keep it. On red, fix it or undo it and report what failed. Run linters and type checks too, not only the tests.

## Rules

- Keep each upgrade separately undoable: one commit, or one clear step, per dependency.
- Do not widen version ranges or loosen pins unless asked.
- Installing packages uses the network and runs install scripts: say what will be installed and expect an approval.
- List, rather than upgrade, what the task did not ask for.
- Leave the toolchain version alone unless the task is about it; a new compiler or runtime changes everything at once.

## Report

What went from which version to which, what had to change in the code, and what was left and why, with the versions that were skipped.
)text"},
        {"commits-and-prs/SKILL.md", R"text(---
name: commits-and-prs
description: Use when writing a commit message or a pull request description - say why the change was made and what a reviewer needs to know, not only what the diff already shows.
---

# Commits and pull requests

The message says why, and what the diff cannot show. The diff already shows what changed line by line; the reader needs the reason and the risks.

## Commit messages

- Look at what is staged with `git_status` and `git_diff`, so the message describes what will actually be committed.
- A subject under 72 characters, in the imperative, with no full stop. Follow the project's style when its log shows one.
- A body after a blank line: the reason, the fix, and what was not done. Wrap it at about 72 characters. Leave out what the reader can see in the diff itself, and say what a reviewer would otherwise ask.
- One logical change per commit. When the staged files hold two changes, say so and offer to split them.
- No empty phrases such as "update files", no lists of files, and no claims of passing tests that were not run. Name the user-visible effect when there is one.

## Pull request descriptions

- A title like a commit subject, naming the change, not the ticket.
- Why: the problem, with the issue link when there is one.
- What changes, in plain words, and what the reviewer should look at first.
- How it was checked: the tests run, the cases tried by hand, and what could not be checked.
- Anything risky: migrations, breaking changes, new dependencies, changed defaults, and what to watch after the merge.
- Short enough to read in a minute. Put long logs and measurements in a collapsed section or a comment.
)text"},
    }};
    // Gives a reference to the static table, so nothing is copied and the reference stays good
    // until the program ends. The views inside last as long, since they point into string
    // literals; a caller may keep a path or text without owning it. Each view's length was counted
    // up to the literal's terminating zero, so a text must not contain a zero byte or it would be
    // cut there. Order matters to callers that index: the tests take entry 0 as the README and
    // entry 1 as codebase-onboarding.
    return files;
}

}  // namespace tavlen::skills
