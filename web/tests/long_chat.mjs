// A long chat written straight into a data folder's database, for the browser test and the bench of
// long chats: turns of a user's question and a model's answer, the answers with code blocks, and every
// fourth answer with a done edit whose card holds a diff. Writing the rows takes a moment where a
// thousand real replies would take minutes.
import { execFileSync } from "node:child_process";

const quote = (text) => `'${text.replaceAll("'", "''")}'`;

function answer(turn) {
  return [
    `Turn ${turn}: here is how the helper reads the settings file.`,
    "",
    "```ts",
    `export function readSettings${turn}(path: string): Settings {`,
    "  const text = readFileSync(path, \"utf8\");",
    "  const value = JSON.parse(text) as Partial<Settings>;",
    `  return { ...defaults, ...value, turn: ${turn} };`,
    "}",
    "```",
    "",
    "- It keeps the defaults for every missing key.",
    "- A broken file is an error the caller shows.",
    "",
    `Answer ${turn} ends here.`,
  ].join("\n");
}

function diff(turn) {
  const lines = [`--- a/src/settings_${turn}.ts`, `+++ b/src/settings_${turn}.ts`, "@@ -1,6 +1,7 @@"];
  lines.push(" import { readFileSync } from \"node:fs\";", `-export const version = ${turn};`, `+export const version = ${turn + 1};`);
  lines.push("+export const edited = true;", " export function load() {", "   return read();", " }");
  return lines.join("\n") + "\n";
}

/** Writes `turns` turns (two messages each) into the chat `sessionId` of the database file `database`,
 *  after what it holds; returns the message ids in order. */
export function seedLongChat(database, sessionId, turns, { stamp = "2026-12-01T08:00:00.000Z" } = {}) {
  const ids = [];
  const sql = ["BEGIN;"];
  const at = (i) => new Date(Date.parse(stamp) + i * 1000).toISOString();
  for (let t = 0; t < turns; t++) {
    const user = `long-${String(t).padStart(4, "0")}-q`;
    const model = `long-${String(t).padStart(4, "0")}-a`;
    ids.push(user, model);
    sql.push(
      `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) VALUES (${quote(user)}, ${quote(sessionId)}, 'user', ${quote(`Question ${t}: how is the settings file read?`)}, 'complete', ${quote(at(2 * t))});`,
      `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) VALUES (${quote(model)}, ${quote(sessionId)}, 'assistant', ${quote(answer(t))}, 'complete', ${quote(at(2 * t + 1))});`,
    );
    if (t % 4 === 3) {
      const path = `src/settings_${t}.ts`;
      const preview = { kind: "patch", files: [{ path, is_new: false, diff: diff(t), additions: 2, deletions: 1, read_only: false }] };
      sql.push(
        `INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, preview, status, decision, result, created_at, finished_at) VALUES (${quote(`edit-${t}`)}, ${quote(sessionId)}, ${quote(model)}, ${quote(`call-${t}`)}, 'edit_file', 'write', ${quote(`Edit ${path}`)}, ${quote(JSON.stringify({ path }))}, ${quote(JSON.stringify(preview))}, 'done', 'auto', ${quote(`Edited ${path}`)}, ${quote(at(2 * t + 1))}, ${quote(at(2 * t + 1))});`,
      );
    }
  }
  sql.push("COMMIT;");
  execFileSync("sqlite3", [database], { input: sql.join("\n") });
  return ids;
}
