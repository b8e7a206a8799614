// Streamed chat answers of an OpenAI-compatible model server, written as the scripted server program's
// script answers: the browser tests of a leader and its workers build their scripts from these.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";

/** A reply recorded from a real model server (the tests run in web/). */
export const recorded = (name) => readFileSync(resolve("../testing/fixtures/model-servers", name), "utf8");

/** A JSON answer of the scripted server. */
export const json = (body, status = 200) => ({ status, headers: { "Content-Type": "application/json; charset=utf-8" }, body });

/** The routes of an Ollama server whose models report no tool support (the recorded api/show): it refuses
 *  every chat request that carries tools with its recorded 400 and answers one without tools with its
 *  recorded reply. */
export const ollamaWithoutTools = () => [
    { method: "GET", path: "/", answers: [], default: { headers: { "Content-Type": "text/plain; charset=utf-8" }, body: "Ollama is running" } },
    { method: "GET", path: "/api/version", answers: [], default: json(recorded("ollama-version.json")) },
    { method: "GET", path: "/api/tags", answers: [], default: json(recorded("ollama-tags.json")) },
    { method: "POST", path: "/api/show", answers: [], default: json(recorded("ollama-show.json")) },
    {
      method: "POST",
      path: "/api/chat",
      answers: [{ ...json(recorded("ollama-error-tools-unsupported.json"), 400), when_body_contains: '"tools":[', repeat: true }],
      default: { headers: { "Content-Type": "application/x-ndjson" }, framing: "chunked", actions: [{ write: `${recorded("ollama-chat-nonstream.json")}\n` }] },
    },
];

/** One event of a streamed answer. */
export const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

/** What a request's body holds when it asks `model`. */
export const modelIs = (model) => `"model":"${model}"`;

/** An answer for the requests whose body holds `when`: the writes in order, sent once the gate (if any)
 *  is opened. */
export const stream = (when, writes, gate = null) => ({
  when_body_contains: when,
  headers: { "Content-Type": "text/event-stream" },
  framing: "chunked",
  actions: [...(gate ? [{ gate }] : []), ...writes.map((write) => ({ write }))],
});

/** A streamed text answer. */
export const text = (when, content, gate = null) => stream(when, [chunk({ content }), chunk({}, "stop"), "data: [DONE]\n\n"], gate);

/** The event of one tool call of a step. */
export const toolCall = (index, id, name, args) => chunk({ tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] });

/** One step calling each [id, name, arguments] in order. */
export const toolCalls = (when, calls) =>
  stream(when, [...calls.map(([id, name, args], index) => toolCall(index, id, name, args)), chunk({}, "tool_calls"), "data: [DONE]\n\n"]);

/** A script for the scripted server as a model server "Lab" listing `models` (each with a window of
 *  `window` tokens), its chat requests given `answers`, each to the first request it fits. */
export const labScript = (models, answers, window = 32768) => ({
  routes: [
    {
      method: "GET",
      path: "/v1/models",
      answers: [],
      default: { body: { object: "list", data: models.map((id) => ({ id, object: "model", owned_by: "lab", max_model_len: window })) } },
    },
    { method: "POST", path: "/v1/chat/completions", answers },
  ],
});
