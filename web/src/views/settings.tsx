import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { AppInfo, AppSettings } from "../types";
import { ConfirmDialog } from "./dialog";
import { GitHubPanel } from "./github_settings";

const U32_MAX = 4294967295;

type Patch = Record<string, unknown>;

/** Every field of the settings record. Each change is sent at once as a small patch;
 *  the core's answer (or its refusal) is shown beside the field that was changed. */
/** `focus`: a setting's name to bring into view and focus, as links from other pages ask. */
export function SettingsView({ focus }: { focus?: string } = {}) {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [info, setInfo] = useState<AppInfo | null>(null);

  useResync(() => {
    bridge.invoke<AppSettings>("get_settings").then(
      (s) => {
        setSettings(s);
        setLoadError(null);
      },
      (e) => setLoadError(errorText(e)),
    );
    bridge.invoke<AppInfo>("app_info").then(setInfo, () => {});
  });
  useEvents(["settings_changed"], (e) => setSettings(e.settings as AppSettings));
  const loaded = settings !== null;
  useEffect(() => {
    if (!loaded || !focus) return;
    const control = document.getElementById(`field-${focus}`);
    control?.scrollIntoView({ block: "center" });
    control?.focus();
  }, [loaded, focus]);

  const update = async (field: string, patch: Patch): Promise<boolean> => {
    try {
      setSettings(await bridge.invoke<AppSettings>("update_settings", { patch }));
      setErrors((all) => without(all, field));
      return true;
    } catch (e) {
      setErrors((all) => ({ ...all, [field]: errorText(e) }));
      return false;
    }
  };
  const fail = (field: string, message: string) => setErrors((all) => ({ ...all, [field]: message }));

  if (!settings) {
    return (
      <div class="page">
        <h1 class="page-title">Settings</h1>
        {loadError ? <div class="field-error">{loadError}</div> : <p class="muted">Loading…</p>}
      </div>
    );
  }
  const s = settings;
  const field = { errors, update, fail };
  return (
    <div class="page settings">
      <h1 class="page-title">Settings</h1>

      <Section title="Appearance">
        <Choice {...field} name="theme" label="Theme" value={s.theme} options={[["system", "Follow the desktop"], ["light", "Light"], ["dark", "Dark"]]} />
        <Toggle {...field} name="expand_auto_applied" label="Show changes applied without asking unfolded" value={s.expand_auto_applied} />
        <Toggle {...field} name="onboarding_dismissed" label="Hide the getting-started card" value={s.onboarding_dismissed} />
      </Section>

      <Section title="Workspaces">
        <Toggle {...field} name="restore_last_workspace" label="Reopen the workspaces that were open at the last start" value={s.restore_last_workspace} />
      </Section>

      <Section title="Agent">
        <Count {...field} name="agent_max_steps" label="Steps before a reply pauses" hint="0 means no limit" value={s.agent_max_steps} />
        <Toggle {...field} name="agent_confine_commands" label="Keep the model's commands inside the project folder" value={s.agent_confine_commands} />
        {info?.kernel_confines_commands === false && (
          <p class="muted" data-testid="kernel-confinement">This computer's kernel does not confine commands, so only Tavlen's own checks keep them inside the project folder.</p>
        )}
        {info?.kernel_confines_commands === true && info.kernel_confines_socket_files === false && (
          <p class="muted" data-testid="kernel-socket-files">This computer's kernel cannot keep commands away from socket files, so a command kept inside the project folder can make no unix socket at all: a program that serves or connects on a socket file in the project folder only runs when you approve it outside the project.</p>
        )}
        <p class="muted" data-testid="subfolder-git">
          A workspace in a sub-folder of a git repository reads the whole repository through git: the model's git commands can show files outside the workspace folder.
        </p>
        <Toggle {...field} name="skills_catalog" label="Let the model pick skills itself" value={s.skills_catalog} />
      </Section>

      <Section title="Team">
        <Count {...field} name="team_max_jobs" label="Team jobs at the same time" value={s.team_max_jobs} />
        <Count {...field} name="team_job_timeout_secs" label="Time limit of one team job" hint="seconds" value={s.team_job_timeout_secs} />
        <Choice {...field} name="team_delegation" label="How much a leader hands out" value={s.team_delegation} options={[["light", "Light"], ["balanced", "Balanced"], ["heavy", "Heavy"]]} />
      </Section>

      <Section title="Task queue">
        <Count {...field} name="queue.max_running" label="Workspaces running a task at once" value={s.queue.max_running} patch={(n) => ({ queue: { max_running: n } })} />
        <Count {...field} name="queue.max_per_provider" label="Tasks at once on one model server" value={s.queue.max_per_provider} patch={(n) => ({ queue: { max_per_provider: n } })} />
      </Section>

      <Section title="Model server discovery">
        <Text
          {...field}
          name="discovery.ports"
          label="Ports to try"
          hint="separated by commas"
          value={s.discovery.ports.join(", ")}
          parse={(t) => {
            const parts = t.split(/[\s,]+/).filter(Boolean);
            if (!parts.every((p) => /^\d+$/.test(p) && Number(p) >= 1 && Number(p) <= 65535)) return null;
            return { discovery: { ports: parts.map(Number) } };
          }}
          invalid="enter port numbers from 1 to 65535, separated by commas"
        />
        <Toggle {...field} name="discovery.lan_enabled" label="Look on the local network" value={s.discovery.lan_enabled} patch={(v) => ({ discovery: { lan_enabled: v } })} />
        <Text
          {...field}
          name="discovery.lan_hosts"
          label="Hosts on the local network"
          hint="one per line"
          multiline
          value={s.discovery.lan_hosts.join("\n")}
          parse={(t) => ({ discovery: { lan_hosts: t.split("\n").map((h) => h.trim()).filter(Boolean) } })}
        />
        <Toggle {...field} name="discovery.scan_subnet" label="Also try every address of this computer's private networks" value={s.discovery.scan_subnet} patch={(v) => ({ discovery: { scan_subnet: v } })} />
        <SubnetRanges />
        <Toggle {...field} name="discovery.tailscale_enabled" label="Look at the machines of your Tailscale network" value={s.discovery.tailscale_enabled} patch={(v) => ({ discovery: { tailscale_enabled: v } })} />
      </Section>

      <Section title="GitHub">
        <GitHubPanel focus={focus} />
      </Section>

      <Section title="Remote access">
        <RemoteToggle {...field} name="remote_access" label="Offer Tavlen to your other devices on your Tailscale network" value={s.remote_access} />
        <Count {...field} name="remote_port" label="Port" value={s.remote_port} min={1024} max={65535} />
        <RemoteStatusLine />
      </Section>

      {info && (
        <p class="muted about" data-testid="about">
          Tavlen {info.version} · database schema {info.schema_version} · data in <code>{info.data_dir}</code>
        </p>
      )}
    </div>
  );
}

/** The private networks a subnet scan would try, read from this computer's interfaces. */
function SubnetRanges() {
  const [ranges, setRanges] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useResync(() =>
    bridge.invoke<string[]>("subnet_ranges").then(
      (r) => {
        setRanges(r);
        setError(null);
      },
      (e) => setError(errorText(e)),
    ),
  );
  return (
    <div class="row" data-field="subnet_ranges">
      <span class="row-label">
        Networks a scan would try
        <span class="hint">this computer's private networks, at most four</span>
      </span>
      <div class="row-control">
        {error ? (
          <div class="field-error" role="alert">
            {error}
          </div>
        ) : ranges === null ? (
          <span class="muted">Reading the network interfaces…</span>
        ) : ranges.length === 0 ? (
          <span class="muted subnet-none">No private network found on this computer</span>
        ) : (
          <ul class="subnet-ranges">
            {ranges.map((r) => (
              <li class="subnet-range">{r}</li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

function without(all: Record<string, string>, key: string) {
  const { [key]: _, ...rest } = all;
  return rest;
}

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="section">
      <h2 class="section-title">{title}</h2>
      <div class="rows">{children}</div>
    </section>
  );
}

interface FieldProps<T> {
  name: string;
  label: string;
  hint?: string;
  value: T;
  errors: Record<string, string>;
  update: (field: string, patch: Patch) => Promise<boolean>;
  fail: (field: string, message: string) => void;
  patch?: (value: T) => Patch;
}

function patchFor<T>(p: FieldProps<T>, value: T): Patch {
  return p.patch ? p.patch(value) : { [p.name]: value };
}

function Row({ name, label, hint, errors, children }: { name: string; label: string; hint?: string; errors: Record<string, string>; children: ComponentChildren }) {
  const id = `field-${name}`;
  return (
    <div class="row" data-field={name}>
      <label class="row-label" for={id}>
        {label}
        {hint && <span class="hint">{hint}</span>}
      </label>
      <div class="row-control">
        {children}
        {errors[name] && (
          <div class="field-error" role="alert">
            {errors[name]}
          </div>
        )}
      </div>
    </div>
  );
}

function Toggle(p: FieldProps<boolean>) {
  return (
    <Row {...p}>
      <input id={`field-${p.name}`} class="switch" type="checkbox" checked={p.value} onChange={(e) => p.update(p.name, patchFor(p, (e.target as HTMLInputElement).checked))} />
    </Row>
  );
}

/** Remote access's own switch: a page that reaches Tavlen through remote access is asked first before it
 *  cuts itself off. */
function RemoteToggle(p: FieldProps<boolean>) {
  const [asking, setAsking] = useState(false);
  const turnOff = () => p.update(p.name, patchFor(p, false));
  return (
    <>
      <Row {...p}>
        <input
          id={`field-${p.name}`}
          class="switch"
          type="checkbox"
          checked={p.value}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            if (!on && !bridge.inWindow) {
              (e.target as HTMLInputElement).checked = true;
              setAsking(true);
            } else p.update(p.name, patchFor(p, on));
          }}
        />
      </Row>
      {asking && (
        <ConfirmDialog title="Turn off remote access?" action="Turn off" onConfirm={turnOff} onClose={() => setAsking(false)}>
          <p>This device reaches Tavlen through remote access, so it will be disconnected. Only the computer Tavlen runs on can turn it on again.</p>
        </ConfirmDialog>
      )}
    </>
  );
}

function Choice<T extends string>(p: FieldProps<T> & { options: [T, string][] }) {
  return (
    <Row {...p}>
      <select id={`field-${p.name}`} class="input" value={p.value} onChange={(e) => p.update(p.name, patchFor(p, (e.target as HTMLSelectElement).value as T))}>
        {p.options.map(([v, text]) => (
          <option value={v}>{text}</option>
        ))}
      </select>
    </Row>
  );
}

/** A whole number within [min, max] (by default what the setting can store). */
function Count({ min = 0, max = U32_MAX, ...p }: FieldProps<number> & { min?: number; max?: number }) {
  const within = (t: string) => /^\d+$/.test(t.trim()) && Number(t.trim()) >= min && Number(t.trim()) <= max;
  return (
    <Text
      {...p}
      value={String(p.value)}
      patch={undefined}
      parse={(t) => (within(t) ? patchFor(p, Number(t.trim())) : null)}
      invalid={`enter a whole number from ${min} to ${max}`}
      narrow
    />
  );
}

/** A text control that sends its patch when it loses focus or on Enter. */
function Text(p: Omit<FieldProps<string>, "patch"> & { parse: (text: string) => Patch | null; invalid?: string; multiline?: boolean; narrow?: boolean; patch?: unknown }) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    if (draft === p.value) {
      setDraft(null);
      return;
    }
    const patch = p.parse(draft);
    if (patch === null) {
      p.fail(p.name, p.invalid ?? "this value can't be used");
      return;
    }
    // The draft stays while the core refuses it, so the user sees what was refused.
    p.update(p.name, patch).then((ok) => ok && setDraft(null));
  };
  const common = {
    id: `field-${p.name}`,
    class: p.narrow ? "input narrow" : "input",
    value: draft ?? p.value,
    onInput: (e: Event) => setDraft((e.target as HTMLInputElement).value),
    onBlur: commit,
  };
  return (
    <Row {...p}>
      {p.multiline ? (
        <textarea {...common} rows={3} />
      ) : (
        <input
          {...common}
          type="text"
          inputMode={p.narrow ? "numeric" : undefined}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
          }}
        />
      )}
    </Row>
  );
}

type RemoteStatus = { enabled: boolean; starting: boolean; url: string | null; error: string | null };

// No event announces the server's state, so it is read again while the view is shown.
function RemoteStatusLine() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  useEffect(() => {
    let live = true;
    const read = () => bridge.invoke<RemoteStatus>("remote_status").then((s) => live && setStatus(s), () => {});
    read();
    const timer = setInterval(read, 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (!status) return null;
  let body: ComponentChildren = "Off";
  if (status.enabled && status.url) {
    const url = status.url;
    body = (
      <>
        Serving at <a href={url} target="_blank" rel="noreferrer">{url}</a>{" "}
        <button type="button" class="secondary" onClick={() => void navigator.clipboard?.writeText(url)}>Copy</button>
      </>
    );
  } else if (status.enabled && status.error) {
    body = <span class="error">Failed: {status.error}</span>;
  } else if (status.enabled) {
    body = "Starting…";
  }
  return <p class="muted remote-status" data-testid="remote-status">{body}</p>;
}
