import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { ModelInfo, Provider } from "../types";
import "./team.css";
import { tokensText } from "../numbers";

interface ModelRef {
  provider_id: string;
  model_id: string;
}

interface ModelProfile extends ModelRef {
  nickname: string | null;
  assigned_jobs: string[] | null;
  direct_edits: boolean;
}

interface TeamConfig {
  leader: ModelRef | null;
  workers: ModelRef[];
  profiles: ModelProfile[];
}

/** One job type a worker cannot take now, with why. */
interface WorkerBarrier extends ModelRef {
  job_type: string;
  reason: string;
}

interface TrustRecord extends ModelRef {
  job_type: string;
  level: string;
  runs: number;
  accepted_by_leader: number;
  rejected_by_leader: number;
  rejected_by_user: number;
  declined: number;
  invalid: number;
  avg_latency_ms: number | null;
  last_run_at: string | null;
  pinned_by_user: boolean;
  streak: number;
  failed_tests: number;
  share: number;
}

/** The job types in their own order, with the names the page shows. */
const JOBS: [string, string][] = [
  ["summarize_file", "Summaries"],
  ["find_usages", "Find usages"],
  ["write_docstrings", "Docstrings"],
  ["draft_commit_message", "Commit messages"],
  ["review_diff", "Code review"],
  ["write_unit_test", "Unit tests"],
  ["mechanical_edit", "Mechanical edits"],
  ["code_task", "Code tasks"],
];
const jobLabel = (type: string) => JOBS.find(([t]) => t === type)?.[1] ?? type;

const same = (a: ModelRef, b: ModelRef) => a.provider_id === b.provider_id && a.model_id === b.model_id;
const refArgs = (m: ModelRef) => ({ providerId: m.provider_id, modelId: m.model_id });

/** The team: the leader, the workers in team order with their nickname, jobs, direct edits and
 *  trust, and the models of a server to add from. Every change is read back through team_changed. */
export function TeamView() {
  const [team, setTeam] = useState<TeamConfig | null>(null);
  const [providers, setProviders] = useState<Provider[]>([]);
  const [trust, setTrust] = useState<TrustRecord[]>([]);
  const [error, setError] = useState<string | null>(null);

  const load = () =>
    Promise.all([
      bridge.invoke<TeamConfig>("team_config"),
      bridge.invoke<Provider[]>("list_providers"),
      bridge.invoke<TrustRecord[]>("trust_records"),
    ]).then(
      ([t, p, r]) => {
        setTeam(t);
        setProviders(p);
        setTrust(r);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  // Asks the workers' servers (behind their cache), so it comes in after the rest and on its own; a
  // reply older than the newest asking is dropped.
  const [barriers, setBarriers] = useState<WorkerBarrier[]>([]);
  const asked = useRef(0);
  const loadBarriers = () => {
    const ask = ++asked.current;
    bridge.invoke<WorkerBarrier[]>("team_barriers").then(
      (rows) => {
        if (ask === asked.current) setBarriers(rows);
      },
      () => {
        if (ask === asked.current) setBarriers([]);
      },
    );
  };
  const reload = () => {
    loadBarriers();
    return load();
  };
  useResync(reload);
  useEvents(["team_changed", "providers_changed"], () => void reload());

  const serverName = (id: string) => providers.find((p) => p.id === id)?.name ?? "a removed server";
  const profileOf = (m: ModelRef) => team?.profiles.find((p) => same(p, m)) ?? null;
  const workers = team ? team.workers.filter((w) => !(team.leader && same(team.leader, w))) : [];

  return (
    <div class="page team">
      <div class="page-head">
        <h1 class="page-title">Team</h1>
      </div>
      <p class="muted team-intro">
        The leader model plans the work and hands jobs to the workers. Each worker earns trust per kind of job as the leader and you accept its
        results.
      </p>
      {error && <div class="field-error" role="alert">{error}</div>}
      {team && (
        <>
          <section class="team-card" aria-label="Leader">
            <h2 class="section-title">Leader</h2>
            {team.leader ? (
              <div class="team-row">
                <span class="team-name" data-testid="leader">
                  {displayName(profileOf(team.leader), team.leader)}
                </span>
                <span class="muted">on {serverName(team.leader.provider_id)}</span>
                <ActionButton label="Clear leader" run={() => bridge.invoke("set_team_leader", { leader: null })} />
              </div>
            ) : (
              <p class="muted">No leader yet. Choose one from the models of a server below.</p>
            )}
          </section>
          <ModelPicker providers={providers} team={team} />
          <h2 class="section-title team-gap">Workers</h2>
          {workers.length === 0 ? (
            <p class="muted">No workers yet. Add some from the models of a server above.</p>
          ) : (
            workers.map((w) => (
              <WorkerCard
                key={`${w.provider_id}\u0000${w.model_id}`}
                worker={w}
                server={serverName(w.provider_id)}
                profile={profileOf(w)}
                trust={trust.filter((r) => same(r, w))}
                barriers={barriers.filter((b) => same(b, w))}
              />
            ))
          )}
        </>
      )}
    </div>
  );
}

function displayName(profile: ModelProfile | null, m: ModelRef) {
  return profile?.nickname ? `${profile.nickname} (${m.model_id})` : m.model_id;
}

/** A button that runs one command and shows its refusal next to itself. */
function ActionButton({ label, run, primary }: { label: string; run: () => Promise<unknown>; primary?: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const click = async () => {
    setBusy(true);
    setError(null);
    try {
      await run();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="team-action">
      <button class={primary ? "button primary" : "button"} disabled={busy} onClick={click}>
        {label}
      </button>
      {error && (
        <span class="field-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

/** The models of one server, each with the way onto the team. */
function ModelPicker({ providers, team }: { providers: Provider[]; team: TeamConfig }) {
  const [server, setServer] = useState("");
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pick = async (id: string) => {
    setServer(id);
    setModels(null);
    setError(null);
    if (!id) return;
    setBusy(true);
    try {
      setModels(await bridge.invoke<ModelInfo[]>("team_models", { providerId: id }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const onTeam = (m: ModelRef) => (team.leader && same(team.leader, m)) || team.workers.some((w) => same(w, m));
  return (
    <section class="team-card" aria-label="Add from a server">
      <label class="section-title" for="team-server">
        Add from a server
      </label>
      <div class="team-row">
        <select id="team-server" class="input" value={server} onChange={(e) => pick((e.target as HTMLSelectElement).value)}>
          <option value="">Choose a server…</option>
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
        {busy && (
          <span class="muted" role="status">
            Asking the server for its models…
          </span>
        )}
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      {models && models.length === 0 && <p class="muted">This server lists no models.</p>}
      {models && models.length > 0 && (
        <ul class="team-models" aria-label="Models">
          {models.map((m) => {
            const ref = { provider_id: server, model_id: m.id };
            const leads = team.leader !== null && same(team.leader, ref);
            return (
              <li key={m.id} class="team-row" data-model={m.id}>
                <span class="team-name">{m.id}</span>
                <span class="muted">
                  {m.kind === "embedding" ? "embedding" : m.context_length ? tokensText(m.context_length) : "context not reported"}
                  {m.tool_test ? (m.tool_test.passed ? " · tool test passed" : " · tool test failed") : ""}
                </span>
                <span class="team-spacer" />
                {leads ? (
                  <span class="tag">Leader</span>
                ) : (
                  <ActionButton label="Make leader" run={() => bridge.invoke("set_team_leader", { leader: ref })} />
                )}
                {!leads &&
                  (onTeam(ref) ? (
                    <span class="tag">Worker</span>
                  ) : (
                    <ActionButton
                      label="Add worker"
                      primary
                      run={() => bridge.invoke("set_team_worker", { ...refArgs(ref), available: true })}
                    />
                  ))}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

interface WorkerCardProps {
  worker: ModelRef;
  server: string;
  profile: ModelProfile | null;
  trust: TrustRecord[];
  barriers: WorkerBarrier[];
}

function WorkerCard({ worker, server, profile, trust, barriers }: WorkerCardProps) {
  const [nickname, setNickname] = useState(profile?.nickname ?? "");
  const [nickError, setNickError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(profile?.nickname ?? "");
  if ((profile?.nickname ?? "") !== saved) {
    setSaved(profile?.nickname ?? "");
    setNickname(profile?.nickname ?? "");
  }
  const args = refArgs(worker);
  const attempt = async (run: () => Promise<unknown>) => {
    setError(null);
    try {
      await run();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };
  const saveNickname = async (ev: Event) => {
    ev.preventDefault();
    setNickError(null);
    try {
      await bridge.invoke("set_model_nickname", { ...args, nickname: nickname.trim() === "" ? null : nickname });
    } catch (e) {
      setNickError(errorText(e));
    }
  };
  const jobs = profile?.assigned_jobs ?? null;
  const toggleJob = (type: string, on: boolean) => {
    const next = on ? [...(jobs ?? []), type] : (jobs ?? []).filter((t) => t !== type);
    return attempt(() => bridge.invoke("set_worker_jobs", { ...args, jobs: next }));
  };
  const label = `Worker ${worker.model_id} on ${server}`;
  return (
    <section class="team-card" aria-label={label}>
      <div class="team-row">
        <span class="team-name">{worker.model_id}</span>
        <span class="muted">on {server}</span>
        <span class="team-spacer" />
        <ActionButton label="Remove" run={() => bridge.invoke("set_team_worker", { ...args, available: false })} />
      </div>
      <form class="team-row" onSubmit={saveNickname}>
        <label class="muted" for={`nick-${server}-${worker.model_id}`}>
          Nickname
        </label>
        <input
          id={`nick-${server}-${worker.model_id}`}
          class="input team-nickname"
          value={nickname}
          maxLength={64}
          spellcheck={false}
          autocomplete="off"
          aria-invalid={nickError !== null}
          onInput={(e) => setNickname((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="button" disabled={nickname === saved}>
          Save
        </button>
        {nickError && (
          <span class="field-error" role="alert">
            {nickError}
          </span>
        )}
      </form>
      <fieldset class="team-jobs">
        <legend class="muted">Jobs</legend>
        <label>
          <Switch checked={jobs === null} onToggle={(on) => attempt(() => bridge.invoke("set_worker_jobs", { ...args, jobs: on ? null : JOBS.map(([t]) => t) }))} />
          Any job
        </label>
        {JOBS.map(([type, name]) => (
          <label key={type}>
            <Switch checked={jobs !== null && jobs.includes(type)} onToggle={(on) => toggleJob(type, on)} />
            {name}
          </label>
        ))}
      </fieldset>
      <label class="team-row">
        <Switch role="switch" checked={profile?.direct_edits ?? false} onToggle={(on) => attempt(() => bridge.invoke("set_worker_direct", { ...args, on }))} />
        Direct edits <span class="muted">(changes files itself; needs a passed tool test)</span>
      </label>
      {error && <div class="field-error" role="alert">{error}</div>}
      {barriers.length > 0 && <CannotTake barriers={barriers} />}
      <TrustTable records={trust} onReset={() => bridge.invoke("reset_trust", args)} />
    </section>
  );
}

/** A switch that shows the user's click at once, though the stored setting it draws follows only once
 *  the change is stored (a reload in between would otherwise undo the click on screen); a change that
 *  is refused goes back to what is stored. */
function Switch({ checked, onToggle, role }: { checked: boolean; onToggle: (on: boolean) => Promise<boolean>; role?: "switch" }) {
  const [clicked, setClicked] = useState<boolean | null>(null);
  useEffect(() => setClicked(null), [checked]);
  return (
    <input
      type="checkbox"
      role={role}
      class="switch"
      checked={clicked ?? checked}
      onChange={async (e) => {
        const on = (e.currentTarget as HTMLInputElement).checked;
        setClicked(on);
        if (!(await onToggle(on))) setClicked(null);
      }}
    />
  );
}

/** A reason as this page says it: the core's "on the Team page" points here, to the card's Jobs. */
const hereOnTheTeamPage = (reason: string) => reason.replace(" to it on the Team page ", " to it under Jobs above ");

/** The job types a worker takes that its model cannot do, as its server describes it now. */
function CannotTake({ barriers }: { barriers: WorkerBarrier[] }) {
  return (
    <div class="team-barriers">
      <span class="muted" aria-hidden="true">
        Cannot take
      </span>
      <ul aria-label="Cannot take">
        {barriers.map((b) => (
          <li key={b.job_type} data-job={b.job_type}>
            <span class="team-barrier-job">{jobLabel(b.job_type)}</span>
            <span class="muted">{hereOnTheTeamPage(b.reason)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function TrustTable({ records, onReset }: { records: TrustRecord[]; onReset: () => Promise<unknown> }) {
  return (
    <div class="team-trust">
      <div class="team-row">
        <span class="muted">Trust</span>
        <span class="team-spacer" />
        <ActionButton label="Reset trust" run={onReset} />
      </div>
      {records.length === 0 ? (
        <p class="muted">No jobs run yet.</p>
      ) : (
        <table class="team-table">
          <thead>
            <tr>
              <th>Job</th>
              <th>Level</th>
              <th>Streak</th>
              <th>Share</th>
              <th>Runs</th>
              <th>Accepted</th>
              <th>Rejected</th>
              <th>Declined</th>
              <th>Invalid</th>
              <th>Failed tests</th>
              <th>Average time</th>
              <th>Last run</th>
            </tr>
          </thead>
          <tbody>
            {records.map((r) => (
              <tr key={r.job_type} data-job={r.job_type}>
                <td>{jobLabel(r.job_type)}</td>
                <td>
                  {r.level}
                  {r.pinned_by_user ? " (pinned)" : ""}
                </td>
                <td>{r.streak}</td>
                <td>{r.share}%</td>
                <td>{r.runs}</td>
                <td>{r.accepted_by_leader}</td>
                <td>{r.rejected_by_leader + r.rejected_by_user}</td>
                <td>{r.declined}</td>
                <td>{r.invalid}</td>
                <td>{r.failed_tests}</td>
                <td>{r.avg_latency_ms === null ? "—" : `${(r.avg_latency_ms / 1000).toFixed(1)} s`}</td>
                <td>{r.last_run_at ? new Date(r.last_run_at).toLocaleString() : "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
