import { useEffect, useRef, useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type { ModelInfo, Provider, ProviderKind, ProviderTestResult } from "../types";
import { CHECK_TEXT, CompatProgress, CompatReportView, compatSummary, useCompatChecks } from "./compat";
import { ConfirmDialog, Dialog } from "./dialog";
import { tokensText } from "../numbers";

export const KIND_TEXT: Record<ProviderKind, string> = { open_ai_compatible: "OpenAI-compatible", ollama: "Ollama" };
export const SCOPE_TEXT: Record<string, string> = {
  loopback: "this computer",
  private: "local network",
  tailscale: "tailnet",
  public: "internet",
};

/** What the form sends; the key field is write-only and never filled from stored data. */
export interface Draft {
  name: string;
  kind: ProviderKind;
  base_url: string;
  api_key: string;
  /** Editing: "keep" leaves the stored key, "remove" sends "" and "set" sends the typed key. */
  key_action: "keep" | "remove" | "set";
}

export type Editing = { id: string | null; draft: Draft };

/** Each protocol's usual address on this computer, and the hint beside the URL field. */
const KIND_URL: Record<ProviderKind, { url: string; hint: string }> = {
  ollama: { url: "http://127.0.0.1:11434", hint: "such as http://127.0.0.1:11434, without /v1" },
  open_ai_compatible: { url: "http://127.0.0.1:8080/v1", hint: "such as http://127.0.0.1:8080/v1, ending in /v1" },
};

const emptyDraft = (): Draft => ({ name: "", kind: "ollama", base_url: KIND_URL.ollama.url, api_key: "", key_action: "set" });

/** The model servers: the list, adding and editing with the public-address confirmation, delete, a
 *  server test and each server's model list. providers_changed reloads the list. */
export function ProvidersView() {
  const [providers, setProviders] = useState<Provider[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Provider | null>(null);
  // A server just added is asked for its models at once: its page opens with the test's answer.
  const [added, setAdded] = useState<string | null>(null);

  const reload = () =>
    bridge.invoke<Provider[]>("list_providers").then(
      (list) => {
        setProviders(list);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useResync(reload);
  useEvents(["providers_changed"], reload);

  const remove = (p: Provider) => {
    bridge.invoke("delete_provider", { id: p.id }).then(
      () => {
        if (selected === p.id) setSelected(null);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  };
  const current = providers.find((p) => p.id === selected) ?? null;

  return (
    <div class="page providers">
      <div class="page-head">
        <h1 class="page-title">Model servers</h1>
        <div class="actions">
          <a class="button" href={href({ page: "discovery" })}>
            Find servers
          </a>
          <button class="button primary" onClick={() => setEditing({ id: null, draft: emptyDraft() })}>
            Add server
          </button>
        </div>
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      {editing && (
        <ProviderForm
          editing={editing}
          onDone={(id) => {
            if (id !== null && editing.id === null) {
              setAdded(id);
              setSelected(id);
            }
            setEditing(null);
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog title={`Delete ${deleting.name}?`} action="Delete" onConfirm={() => remove(deleting)} onClose={() => setDeleting(null)}>
          <p class="muted">Its stored key, model checks and team settings go with it.</p>
        </ConfirmDialog>
      )}
      {providers.length === 0 ? (
        <p class="muted">No model servers yet. Add one that runs on this computer, your network or your tailnet.</p>
      ) : (
        <table class="provider-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Kind</th>
              <th>Base URL</th>
              <th>Where</th>
              <th>Key</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {providers.map((p) => (
              <tr key={p.id} class={p.id === selected ? "provider-row active" : "provider-row"} data-provider={p.name}>
                <td>
                  <button class="link" onClick={() => setSelected(p.id)}>
                    {p.name}
                  </button>
                </td>
                <td>{KIND_TEXT[p.kind] ?? p.kind}</td>
                <td>
                  <code>{p.base_url}</code>
                </td>
                <td>
                  <span class={p.scope === "public" ? "tag warn" : "tag"}>{SCOPE_TEXT[p.scope] ?? p.scope}</span>
                </td>
                <td>{p.has_api_key ? "stored" : "none"}</td>
                <td class="provider-actions">
                  <button class="button" onClick={() => setEditing({ id: p.id, draft: { name: p.name, kind: p.kind, base_url: p.base_url, api_key: "", key_action: "keep" } })}>
                    Edit
                  </button>
                  <button class="button danger" onClick={() => setDeleting(p)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {current && <ProviderDetail key={current.id} provider={current} testFirst={added === current.id} />}
    </div>
  );
}

/** Adds or edits a model server. `submitText` and `keyHint` replace the button's and the key field's
 *  usual texts (a found server that asks for a key says so). */
export function ProviderForm({
  editing,
  onDone,
  submitText,
  keyHint,
}: {
  editing: Editing;
  onDone: (id: string | null) => void;
  submitText?: string;
  keyHint?: string;
}) {
  const [draft, setDraft] = useState<Draft>(editing.draft);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setDraft((d) => ({ ...d, ...patch }));

  const send = async (allowPublic: boolean) => {
    const input: Record<string, unknown> = { name: draft.name, kind: draft.kind, base_url: draft.base_url, allow_public: allowPublic };
    if (draft.key_action === "remove") input.api_key = "";
    else if (draft.key_action === "set" && draft.api_key !== "") input.api_key = draft.api_key;
    setBusy(true);
    try {
      const saved = editing.id
        ? await bridge.invoke<Provider>("update_provider", { id: editing.id, input })
        : await bridge.invoke<Provider>("create_provider", { input });
      onDone(saved.id);
    } catch (e) {
      // A public address is asked about once; a yes sends the same input again with the confirmation.
      if (errorCode(e) === "needs_confirmation" && !allowPublic) setConfirm(errorText(e));
      else setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (ev: Event) => {
    ev.preventDefault();
    setError(null);
    send(false);
  };

  return (
    <form class="provider-form rows" onSubmit={submit} aria-label={editing.id ? "Edit model server" : "Add model server"}>
      <div class="row">
        <label class="row-label" for="provider-name">Name</label>
        <input id="provider-name" class="input" value={draft.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
      </div>
      <div class="row">
        <label class="row-label" for="provider-kind">Protocol</label>
        <select
          id="provider-kind"
          class="input"
          value={draft.kind}
          onChange={(e) => {
            const kind = (e.target as HTMLSelectElement).value as ProviderKind;
            // An address still the other protocol's default (or empty) follows the switch; one typed stays.
            const usual = draft.base_url.trim() === "" || Object.values(KIND_URL).some((k) => k.url === draft.base_url.trim());
            set(usual ? { kind, base_url: KIND_URL[kind].url } : { kind });
          }}
        >
          <option value="ollama">Ollama</option>
          <option value="open_ai_compatible">OpenAI-compatible</option>
        </select>
      </div>
      <div class="row">
        <label class="row-label" for="provider-url">
          Base URL<span class="hint">{KIND_URL[draft.kind].hint}</span>
        </label>
        <input id="provider-url" class="input" value={draft.base_url} onInput={(e) => set({ base_url: (e.target as HTMLInputElement).value })} />
      </div>
      <div class="row">
        <label class="row-label" for="provider-key">
          API key<span class="hint">{keyHint ?? (editing.id ? "left blank, the stored key stays" : "optional")}</span>
        </label>
        <div class="row-control">
          <input
            id="provider-key"
            class="input"
            type="password"
            autocomplete="off"
            value={draft.api_key}
            disabled={draft.key_action === "remove"}
            onInput={(e) => {
              const value = (e.target as HTMLInputElement).value;
              set({ api_key: value, key_action: value === "" && editing.id ? "keep" : "set" });
            }}
          />
          {editing.id && (
            <label class="check">
              <input type="checkbox" checked={draft.key_action === "remove"} onChange={(e) => set({ key_action: (e.target as HTMLInputElement).checked ? "remove" : "keep", api_key: "" })} />
              Remove key
            </label>
          )}
        </div>
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      <div class="dialog-actions">
        <button type="button" class="button" onClick={() => onDone(null)}>
          Cancel
        </button>
        <button type="submit" class="button primary" disabled={busy}>
          {submitText ?? (editing.id ? "Save" : "Add")}
        </button>
      </div>
      {confirm && (
        <Dialog
          title="Use a public address?"
          onClose={() => setConfirm(null)}
          actions={
            <>
              <button type="button" class="button" onClick={() => setConfirm(null)} data-autofocus>
                No
              </button>
              <button type="button" class="button primary" onClick={() => (setConfirm(null), send(true))}>
                Yes, use it
              </button>
            </>
          }
        >
          <p>{confirm}.</p>
          <p class="muted">Requests and your API key would travel over the internet to {draft.base_url}.</p>
        </Dialog>
      )}
    </form>
  );
}

// A server that answered 404 is there; it only has no model list at the address asked.
const answeredNotFound = (error: string | null) => error !== null && /\b404\b/.test(error);

/** The path the protocol's servers usually serve their model list under, offered for a 404. */
function PathHint({ provider }: { provider: Provider }) {
  const url = provider.base_url.replace(/\/+$/, "");
  const v1 = /\/v1$/.test(url);
  const suggested = provider.kind === "open_ai_compatible" ? (v1 ? null : `${url}/v1`) : v1 ? url.slice(0, -3) : null;
  return (
    <p class="test-hint" data-testid="path-hint">
      {suggested ? (
        <>
          Try <code>{suggested}</code> as the base URL: {KIND_TEXT[provider.kind]} servers list their models there.
        </>
      ) : (
        "Check the path of the base URL."
      )}
    </p>
  );
}

const CAPABILITIES: [keyof ModelInfo["capabilities"], string][] = [
  ["tools", "tools"],
  ["vision", "vision"],
  ["reasoning", "reasoning"],
];

type ToolTest = NonNullable<ModelInfo["tool_test"]>;

/** The stored verdict of a model's tool-call test. */
export function ToolVerdict({ test }: { test: ToolTest }) {
  const when = new Date(test.tested_at);
  return (
    <span class={test.passed ? "tool-verdict passed" : "tool-verdict failed"}>
      <strong>{test.passed ? "Passed" : "Failed"}</strong>
      <span class="tool-detail">{test.detail}</span>
      <time class="muted" dateTime={test.tested_at} title={test.tested_at}>
        tested {Number.isNaN(when.getTime()) ? test.tested_at : when.toLocaleString()}
      </time>
    </span>
  );
}

/** A server's own part of the page: its test, its models and their checks. `testFirst` (a server just
 *  added) tests the server when it opens instead of only listing its models. */
function ProviderDetail({ provider, testFirst = false }: { provider: Provider; testFirst?: boolean }) {
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  // Models whose tool test is running, and why the last one of a model could not give a verdict.
  const [toolRuns, setToolRuns] = useState<ReadonlySet<string>>(new Set());
  const [toolErrors, setToolErrors] = useState<Record<string, string>>({});

  const testTools = async (modelId: string) => {
    setToolRuns((runs) => new Set(runs).add(modelId));
    setToolErrors((errors) => {
      const next = { ...errors };
      delete next[modelId];
      return next;
    });
    try {
      const verdict = await bridge.invoke<ToolTest>("test_model_tools", { providerId: provider.id, modelId });
      setModels((list) => list && list.map((m) => (m.id === modelId ? { ...m, tool_test: verdict } : m)));
    } catch (e) {
      setToolErrors((errors) => ({ ...errors, [modelId]: errorText(e) }));
    } finally {
      setToolRuns((runs) => {
        const next = new Set(runs);
        next.delete(modelId);
        return next;
      });
    }
  };
  const [test, setTest] = useState<ProviderTestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"models" | "test" | null>(null);

  const run = async (kind: "models" | "test") => {
    setBusy(kind);
    setError(null);
    try {
      if (kind === "models") {
        setModels(await bridge.invoke<ModelInfo[]>("list_models", { providerId: provider.id }));
        // The server answered with its models: a failed test from before no longer holds.
        setTest((old) => (old && !old.ok ? null : old));
      } else {
        const result = await bridge.invoke<ProviderTestResult>("test_provider", { id: provider.id });
        setTest(result);
        if (result.ok) setModels(result.models);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  useResync(() => run(testFirst ? "test" : "models"));
  // Another address or protocol is another server: ask it again, and forget what the old one answered.
  const asked = useRef(`${provider.kind} ${provider.base_url}`);
  useEffect(() => {
    const now = `${provider.kind} ${provider.base_url}`;
    if (asked.current === now) return;
    asked.current = now;
    setTest(null);
    setModels(null);
    run("test");
  }, [provider.kind, provider.base_url]);
  const compat = useCompatChecks(
    provider.id,
    (models ?? []).filter((m) => m.kind === "chat").map((m) => m.id),
  );
  const openReport = compat.open ? compat.reports[compat.open] : null;

  return (
    <section class="provider-detail" aria-label={`Models of ${provider.name}`}>
      <div class="page-head">
        <h2 class="section-title">{provider.name}</h2>
        <div class="actions">
          <button class="button" disabled={busy !== null} onClick={() => run("models")}>
            Refresh models
          </button>
          <button class="button" disabled={busy !== null} onClick={() => run("test")}>
            Test server
          </button>
        </div>
      </div>
      {busy && <p class="muted">{busy === "test" ? "Testing…" : "Asking the server…"}</p>}
      {test && (
        <div class={test.ok ? "test-result ok" : "test-result failed"} role="status">
          {test.ok
            ? `Reachable · ${test.latency_ms} ms · ${test.models.length} models`
            : answeredNotFound(test.error)
              ? `Reachable, but no model list at this address: ${test.error}`
              : `Not reachable: ${test.error}`}
          {!test.ok && answeredNotFound(test.error) && <PathHint provider={provider} />}
        </div>
      )}
      {error && (
        <div class="field-error" role="alert">
          {error}
          {answeredNotFound(error) && !(test && !test.ok && answeredNotFound(test.error)) && <PathHint provider={provider} />}
        </div>
      )}
      {models && models.length === 0 && <p class="muted">The server lists no models.</p>}
      {models && models.length > 0 && (
        <table class="model-table">
          <thead>
            <tr>
              <th>Model</th>
              <th>Kind</th>
              <th>Context window</th>
              <th>Capabilities</th>
              <th>Tool test</th>
              <th>Compatibility</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {models.map((m, i) => (
              <tr key={`${m.id}-${i}`} class="model-row" data-model={m.id}>
                <td>
                  <code>{m.id}</code>
                </td>
                <td>{m.kind}</td>
                <td class="model-window">{m.context_length === null ? "unknown" : tokensText(m.context_length)}</td>
                <td class="model-caps">
                  {CAPABILITIES.map(([key, label]) => {
                    // A tool test settles what the server did not say: a passed one shows tools as known.
                    const tested = key === "tools" && m.capabilities.tools === "unknown" && m.tool_test?.passed === true;
                    const value = tested ? "yes" : m.capabilities[key];
                    return (
                      <span class={`tag cap-${value}`} title={tested ? `${label}: yes, by the passed tool test` : `${label}: ${value}`}>
                        {value === "yes" ? label : value === "no" ? `no ${label}` : `${label}?`}
                      </span>
                    );
                  })}
                </td>
                <td class="model-tool-test">
                  {toolRuns.has(m.id) ? (
                    <span class="muted" role="status">
                      Testing tool calls… this can take up to two minutes
                    </span>
                  ) : m.tool_test ? (
                    <ToolVerdict test={m.tool_test} />
                  ) : (
                    <span class="muted">not tested</span>
                  )}
                  {toolErrors[m.id] && (
                    <div class="field-error" role="alert">
                      {toolErrors[m.id]}
                    </div>
                  )}
                </td>
                <td class="model-compat">
                  {compat.running?.model_id === m.id ? (
                    <span class="muted" role="status">
                      Checking{compat.running.check ? `: ${CHECK_TEXT[compat.running.check]}` : "…"}
                    </span>
                  ) : compat.running ? (
                    <span class="muted">another model is being checked</span>
                  ) : compat.reports[m.id] ? (
                    <button class="link" onClick={() => compat.setOpen(m.id)} aria-label={`Show the compatibility report of ${m.id}`}>
                      {compatSummary(compat.reports[m.id]!)}
                    </button>
                  ) : (
                    <span class="muted">not checked</span>
                  )}
                  {compat.errors[m.id] && (
                    <div class="field-error" role="alert">
                      {compat.errors[m.id]}
                    </div>
                  )}
                </td>
                <td class="model-actions">
                  {m.kind === "chat" && (
                    <button class="button" disabled={toolRuns.has(m.id)} aria-label={`Test tool calls of ${m.id}`} onClick={() => testTools(m.id)}>
                      Test tool calls
                    </button>
                  )}
                  {m.kind === "chat" && (
                    <button class="button" disabled={compat.running !== null} aria-label={`Check compatibility of ${m.id}`} onClick={() => compat.check(m.id)}>
                      Check
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {compat.running && <CompatProgress running={compat.running} announced={compat.announced} onStop={compat.stop} />}
      {!compat.running && compat.open && openReport && (
        <CompatReportView modelId={compat.open} report={openReport} onClose={() => compat.setOpen(null)} />
      )}
    </section>
  );
}
