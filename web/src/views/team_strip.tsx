import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { ActivityState, WorkerActivity } from "../types";

const STATE_TEXT: Record<ActivityState, string> = {
  idle: "idle",
  running: "running",
  waiting: "waiting for a slot",
  waiting_on_workers: "waiting on its workers",
};

/** What the team's models are doing for this workspace: the leader first, then the workers. Hidden
 *  while the workspace has no team. */
export function TeamStrip({ workspaceId }: { workspaceId: string }) {
  const [rows, setRows] = useState<WorkerActivity[]>([]);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      setRows(await bridge.invoke<WorkerActivity[]>("team_activity", { workspaceId }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useResync(load);
  useEvents(["team_changed", "task_updated", "chat_finished", "chat_message_started"], () => void load());
  if (error) return <div class="team-strip field-error" role="alert">{error}</div>;
  if (rows.length === 0) return null;
  return (
    <ul class="team-strip" aria-label="Team activity">
      {rows.map((r) => (
        <li key={`${r.provider_id}\u0000${r.model_id}`} class={`team-member ${r.state}`} data-model={r.model_id} data-state={r.state}>
          <span class="team-dot" aria-hidden="true" />
          <span class="team-model">{r.model_id}</span>
          <span class="muted team-what">
            {STATE_TEXT[r.state] ?? r.state}
            {r.job_type !== null && ` · ${r.job_type}`}
            {r.elsewhere && " · in another workspace"}
          </span>
        </li>
      ))}
    </ul>
  );
}
