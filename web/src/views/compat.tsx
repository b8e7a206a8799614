import { useEffect, useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { CheckId, CheckState, CompatReport, RunningCompatCheck } from "../types";
import "./compat.css";
import { countText } from "../numbers";

export const CHECK_ORDER: CheckId[] = [
  "model_listed",
  "tool_calls",
  "tool_results",
  "streamed_tool_calls",
  "token_counts",
  "json_replies",
  "reasoning",
  "context_window",
  "long_prompt",
  "prefix_cache",
  "long_run",
  "speed",
];

export const CHECK_TEXT: Record<CheckId, string> = {
  model_listed: "Model listed",
  tool_calls: "Tool calls",
  tool_results: "Tool results",
  streamed_tool_calls: "Streamed tool calls",
  token_counts: "Token counts",
  json_replies: "JSON replies",
  reasoning: "Reasoning",
  context_window: "Context window",
  long_prompt: "Long prompt",
  prefix_cache: "Prompt cache",
  long_run: "Long run",
  speed: "Speed",
};

const STATE_TEXT: Record<CheckState, string> = { ok: "OK", missing: "Missing", unknown: "Unknown", not_run: "Not run" };

/** The compatibility checks of one provider's models: the running check (read again after a reload
 *  and followed through compat_progress), the stored reports, and why the last run of a model failed. */
export function useCompatChecks(providerId: string, modelIds: string[]) {
  const [running, setRunning] = useState<RunningCompatCheck | null>(null);
  // The checks announced since this view saw the check start; passed over ones were skipped.
  const [announced, setAnnounced] = useState<CheckId[] | null>(null);
  const [reports, setReports] = useState<Record<string, CompatReport | null>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [open, setOpen] = useState<string | null>(null);

  const loadReport = (modelId: string) =>
    bridge.invoke<CompatReport | null>("compat_report", { providerId, modelId }).then(
      (report) => setReports((all) => ({ ...all, [modelId]: report })),
      (e) => setErrors((all) => ({ ...all, [modelId]: errorText(e) })),
    );
  useResync(() => {
    setAnnounced(null);
    bridge.invoke<RunningCompatCheck | null>("running_compat_check", { providerId }).then(setRunning, () => setRunning(null));
    modelIds.forEach(loadReport);
  });
  // The list of models arrives after the first mount.
  const modelKey = modelIds.join("\n");
  useEffect(() => modelIds.forEach(loadReport), [modelKey]);

  useEvents(["compat_progress", "compat_finished"], (event) => {
    if (event.provider_id !== providerId) return;
    const modelId = String(event.model_id);
    if (event.type === "compat_progress") {
      setRunning({ model_id: modelId, check: event.check as CheckId });
      setAnnounced((seen) => (seen ? [...seen, event.check as CheckId] : seen));
    } else {
      setRunning(null);
      loadReport(modelId);
    }
  });

  const check = async (modelId: string) => {
    setErrors((all) => {
      const next = { ...all };
      delete next[modelId];
      return next;
    });
    setRunning({ model_id: modelId, check: null });
    setAnnounced([]);
    setOpen(modelId);
    try {
      const report = await bridge.invoke<CompatReport>("run_compat_check", { providerId, modelId });
      setReports((all) => ({ ...all, [modelId]: report }));
    } catch (e) {
      const text = errorCode(e) === "cancelled" ? "The check was stopped; nothing was stored." : errorText(e);
      setErrors((all) => ({ ...all, [modelId]: text }));
    } finally {
      setRunning((now) => (now && now.model_id === modelId ? null : now));
    }
  };
  const stop = () =>
    bridge.invoke<boolean>("cancel_compat_check", { providerId }).catch((e) => running && setErrors((all) => ({ ...all, [running.model_id]: errorText(e) })));

  return { running, announced, reports, errors, open, setOpen, check, stop };
}

/** The twelve checks in order while a check runs, the current one marked; `announced` (when this view
 *  saw the start) tells the checks that ran from those passed over. */
export function CompatProgress({ running, announced, onStop }: { running: RunningCompatCheck; announced: CheckId[] | null; onStop: () => void }) {
  const at = running.check ? CHECK_ORDER.indexOf(running.check) : -1;
  const stepClass = (id: CheckId, i: number) => {
    if (i === at) return "compat-step current";
    if (i > at) return "compat-step";
    return announced && !announced.includes(id) ? "compat-step skipped" : "compat-step done";
  };
  return (
    <section class="compat-progress" aria-label={`Checking ${running.model_id}`}>
      <div class="page-head">
        <h3 class="section-title">
          Checking <code>{running.model_id}</code>
        </h3>
        <button class="button danger" onClick={onStop}>
          Stop
        </button>
      </div>
      <ol class="compat-steps">
        {CHECK_ORDER.map((id, i) => (
          <li key={id} class={stepClass(id, i)} aria-current={i === at ? "step" : undefined} data-check={id}>
            {CHECK_TEXT[id]}
          </li>
        ))}
      </ol>
      <p class="muted">A check takes a few minutes; the long prompt and the long run ask the most of the server.</p>
    </section>
  );
}

function speedText(value: number | null, unit: string) {
  return value === null ? "not measured" : `${countText(Math.round(value))} ${unit}`;
}

/** A stored report: the server, when it was made, the two speeds and every check with its advice. */
export function CompatReportView({ modelId, report, onClose }: { modelId: string; report: CompatReport; onClose: () => void }) {
  const when = new Date(report.tested_at);
  return (
    <section class="compat-report" aria-label={`Compatibility of ${modelId}`}>
      <div class="page-head">
        <h3 class="section-title">
          Compatibility of <code>{modelId}</code>
        </h3>
        <button class="button" onClick={onClose}>
          Close
        </button>
      </div>
      <dl class="compat-facts">
        <dt>Server</dt>
        <dd>{report.server}</dd>
        <dt>Checked</dt>
        <dd>
          <time dateTime={report.tested_at} title={report.tested_at}>
            {Number.isNaN(when.getTime()) ? report.tested_at : when.toLocaleString()}
          </time>
        </dd>
        <dt>Prompt speed</dt>
        <dd class="compat-prompt-speed">{speedText(report.prompt_tokens_per_s, "tokens/s")}</dd>
        <dt>Output speed</dt>
        <dd class="compat-output-speed">{speedText(report.output_tokens_per_s, "tokens/s")}</dd>
      </dl>
      <table class="compat-table">
        <thead>
          <tr>
            <th>Check</th>
            <th>Result</th>
            <th>What was seen</th>
          </tr>
        </thead>
        <tbody>
          {report.checks.map((c) => (
            <tr key={c.id} class={`compat-row state-${c.state}`} data-check={c.id}>
              <td>{CHECK_TEXT[c.id] ?? c.id}</td>
              <td>
                <span class={`tag compat-state ${c.state}`}>{STATE_TEXT[c.state] ?? c.state}</span>
              </td>
              <td>
                <div class="compat-detail">{c.detail}</div>
                {c.advice && <div class="compat-advice">{c.advice}</div>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

/** A line for a model's row: the stored report in brief. */
export function compatSummary(report: CompatReport) {
  const ok = report.checks.filter((c) => c.state === "ok").length;
  return `${ok} of ${report.checks.length} OK`;
}
