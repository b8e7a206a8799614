import { Fragment } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { splitFileDiffs } from "../diff_view";
import type { TeamJobInfo, ToolAction } from "../types";
import { DiffFile } from "./diff_text";
import { decisionText, jobStateText } from "./team_job_text";

function jobTypeOf(action: ToolAction): string | null {
  if (action.provenance) return action.provenance.job_type;
  try {
    const args = JSON.parse(action.arguments) as { job_type?: unknown };
    return typeof args.job_type === "string" ? args.job_type : null;
  } catch {
    return null;
  }
}

/** The job a team_delegate call started: its state while it waits and runs, then what the worker
 *  answered. Read again whenever the team or the call changes. */
export function TeamJobPanel({ action }: { action: ToolAction }) {
  const jobId = action.id;
  const [info, setInfo] = useState<TeamJobInfo | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const [i, r, f] = await Promise.all([
        bridge.invoke<TeamJobInfo | null>("team_job_info", { jobId }),
        bridge.invoke<string | null>("team_job_result", { jobId }),
        bridge.invoke<string | null>("team_job_error", { jobId }),
      ]);
      setInfo(i);
      setResult(r);
      setFailure(f);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useResync(load);
  useEffect(() => void load(), [jobId, action.status, action.provenance?.job_id]);
  useEvents(["team_changed", "task_updated"], () => void load());
  // A direct worker's writes change no job or task, only files: its list of changed files follows them.
  useEvents(["files_changed"], () => {
    if (info?.direct && info.status === "running") void load();
  });

  if (error) return <div class="field-error" role="alert">{error}</div>;
  if (!info) return null;
  const type = jobTypeOf(action);
  const decision = decisionText(info);
  return (
    <div class="team-job" data-job={jobId} data-job-status={info.status}>
      <div class="team-job-state">
        <span class={`tag team-job-status ${info.status}${info.waiting_for !== null ? " waiting" : ""}`}>{jobStateText(info)}</span>
        {decision !== null && <span class={`tag team-job-decision ${decision.split(" ")[0]}`}>{decision}</span>}
        {info.tries > 1 && info.decision !== null && <span class="muted">try {info.tries} of 2</span>}
        {info.overran && <span class="muted">went past a job limit</span>}
        {info.direct && <span class="tag team-job-direct">changes files directly</span>}
      </div>
      {info.tries > 1 && info.feedback && (
        <p class="team-job-feedback">
          <span class="muted">Sent back with:</span> {info.feedback}
        </p>
      )}
      {!info.direct && info.direct_note !== null && (
        <p class="team-job-note">
          <span class="muted">Did not change files directly:</span> {info.direct_note}
        </p>
      )}
      {info.direct && result === null && info.changed_files.length > 0 && (
        <p class="team-job-note">
          <span class="muted">Changed so far:</span> {info.changed_files.join(", ")}
        </p>
      )}
      {/* A job the leader waited for fails its call, whose card shows the same text already. */}
      {failure !== null && failure !== action.error && <p class="team-job-failure">{failure}</p>}
      {result !== null && <JobResult type={type} direct={info.direct} text={result} />}
    </div>
  );
}

type Json = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
const list = (v: unknown): Json[] => (Array.isArray(v) ? (v.filter((x) => typeof x === "object" && x !== null) as Json[]) : []);

/** A stored result drawn by its job type, every part as plain text. */
function JobResult({ type, direct, text }: { type: string | null; direct: boolean; text: string }) {
  let value: Json;
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== "object" || parsed === null) throw new Error("not an object");
    value = parsed as Json;
  } catch {
    return <pre class="team-job-result">{text}</pre>;
  }
  if (direct) return <DirectResult value={value} />;
  const replacements = (items: Json[]) =>
    items.map((r, i) => (
      <div key={i} class="team-job-item">
        <code>{str(r.path)}</code>
        <pre class="team-job-old">{str(r.old_text)}</pre>
        <pre class="team-job-new">{str(r.new_text)}</pre>
      </div>
    ));
  const newFile = (f: Json, key: number) => (
    <div key={key} class="team-job-item">
      <code>{str(f.path)}</code> <span class="tag">new file</span>
      <pre class="team-job-code">{str(f.content)}</pre>
    </div>
  );
  switch (type) {
    case "summarize_file": {
      const symbols = Array.isArray(value.symbols) ? value.symbols.map(str) : [];
      return (
        <div class="team-job-result">
          <p class="team-job-text">{str(value.summary)}</p>
          {symbols.length > 0 && (
            <ul class="team-job-list">
              {symbols.map((s, i) => (
                <li key={i}>
                  <code>{s}</code>
                </li>
              ))}
            </ul>
          )}
        </div>
      );
    }
    case "find_usages":
      return (
        <ul class="team-job-result team-job-list">
          {list(value.locations).map((l, i) => (
            <li key={i}>
              <code>
                {str(l.path)}:{str(l.line)}
              </code>{" "}
              {str(l.note)}
            </li>
          ))}
        </ul>
      );
    case "write_docstrings":
    case "mechanical_edit":
      return <div class="team-job-result">{replacements(list(value.replacements))}</div>;
    case "draft_commit_message":
      return (
        <div class="team-job-result team-job-commit">
          <strong class="team-job-subject">{str(value.subject)}</strong>
          {str(value.body) !== "" && <pre class="team-job-text">{str(value.body)}</pre>}
        </div>
      );
    case "review_diff":
      return (
        <div class="team-job-result">
          <div>
            Verdict: <strong>{str(value.verdict).replace(/_/g, " ")}</strong>
          </div>
          <ul class="team-job-list">
            {list(value.findings).map((f, i) => (
              <li key={i}>
                <span class={`tag severity-${str(f.severity)}`}>{str(f.severity)}</span>{" "}
                <code>
                  {str(f.path)}
                  {f.line !== null && f.line !== undefined ? `:${str(f.line)}` : ""}
                </code>{" "}
                {str(f.message)}
              </li>
            ))}
          </ul>
        </div>
      );
    case "write_unit_test":
      return <div class="team-job-result">{newFile(value, 0)}</div>;
    case "code_task":
      return (
        <div class="team-job-result">
          {replacements(list(value.replacements))}
          {list(value.files).map((f, i) => newFile(f, i))}
          {str(value.notes) !== "" && <p class="team-job-text">{str(value.notes)}</p>}
        </div>
      );
    default:
      return <pre class="team-job-result">{text}</pre>;
  }
}

// Beyond this many files the diffs start closed, so the chat can still be read past the card.
const OPEN_FILES = 3;

/** What a worker changed in the project itself: its notes, then each changed file with its part of
 *  the diff. A file without a part was not compared (the line saying why is kept) or fell past the
 *  diff's size limit, which may also end a part early. */
function DirectResult({ value }: { value: Json }) {
  const files = Array.isArray(value.files) ? value.files.map(str) : [];
  const { files: parts, notes } = splitFileDiffs(str(value.diff));
  const partOf = new Map(parts.map((p) => [p.path, p]));
  const noteOf = (path: string) => notes.find((n) => n.startsWith(`${path}: `))?.slice(path.length + 2);
  const open = files.length <= OPEN_FILES;
  return (
    <div class="team-job-result team-job-direct-result">
      {str(value.notes) !== "" && <p class="team-job-text">{str(value.notes)}</p>}
      {files.length === 0 && <p class="muted team-job-text">It changed nothing.</p>}
      {files.map((path) => {
        const part = partOf.get(path);
        if (part)
          return (
            <Fragment key={path}>
              <DiffFile path={path} text={part.text} additions={part.additions} deletions={part.deletions} isNew={part.isNew} open={open} />
              {part.cut && <p class="muted team-job-note">The diff stops here at its size limit; read the file for the rest.</p>}
            </Fragment>
          );
        return (
          <div key={path} class="team-job-item" data-path={path}>
            <code>{path}</code> <span class="muted">{noteOf(path) ?? "not in the diff: it was cut at its size limit, so read the file"}</span>
          </div>
        );
      })}
    </div>
  );
}
