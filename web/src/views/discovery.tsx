import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type { AppSettings, ModelInfo, Provider, ProviderKind, ProviderScope } from "../types";
import { KIND_TEXT, ProviderForm, SCOPE_TEXT, type Editing } from "./providers";
import "./discovery.css";
import { tokensText } from "../numbers";

export type DiscoverySource = "localhost" | "lan" | "tailscale";

export interface DiscoveredEndpoint {
  source: DiscoverySource;
  host_label: string;
  base_url: string;
  kind: ProviderKind;
  server: string;
  scope: ProviderScope;
  latency_ms: number;
  requires_key: boolean;
  models: ModelInfo[];
}

export interface SourceSummary {
  source: DiscoverySource;
  scanned: string;
  checked: number;
  found: number;
  note: string | null;
}

export interface DiscoveryReport {
  endpoints: DiscoveredEndpoint[];
  sources: SourceSummary[];
  duration_ms: number;
}

const SOURCE_TEXT: Record<DiscoverySource, string> = {
  localhost: "This computer",
  lan: "Local network",
  tailscale: "Tailscale",
};

/** The sources a search may skip, with the setting that switches each on and what the page says of it
 *  while it is off. */
const SWITCHED: { source: DiscoverySource; setting: "lan_enabled" | "tailscale_enabled"; off: string }[] = [
  { source: "lan", setting: "lan_enabled", off: "The local network is not searched: it is switched off in the settings." },
  { source: "tailscale", setting: "tailscale_enabled", off: "Your Tailscale network is not searched: it is switched off in the settings." },
];
/** The provider form's draft for a found server: its name, protocol and base URL filled in. */
export function draftFor(endpoint: DiscoveredEndpoint): Editing {
  return {
    id: null,
    draft: { name: `${endpoint.server} on ${endpoint.host_label}`, kind: endpoint.kind, base_url: endpoint.base_url, api_key: "", key_action: "set" },
  };
}

/** Looks for model servers on this computer (and the networks switched on in the settings) and adds
 *  one as a model server through the provider form. Nothing is kept between searches. */
export function DiscoveryView() {
  const [report, setReport] = useState<DiscoveryReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [providers, setProviders] = useState<Provider[]>([]);
  const [adding, setAdding] = useState<DiscoveredEndpoint | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);

  const reload = () => bridge.invoke<Provider[]>("list_providers").then(setProviders, () => {});
  useResync(() => {
    reload();
    bridge.invoke<AppSettings>("get_settings").then(setSettings, () => {});
  });
  useEvents(["providers_changed"], reload);
  useEvents(["settings_changed"], (e) => setSettings(e.settings as AppSettings));

  const search = async () => {
    setBusy(true);
    setError(null);
    try {
      setReport(await bridge.invoke<DiscoveryReport>("discover_endpoints"));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const added = new Set(providers.map((p) => p.base_url));

  return (
    <div class="page discovery">
      <div class="page-head">
        <h1 class="page-title">Find model servers</h1>
        <div class="actions">
          <a class="button" href={href({ page: "settings" })}>
            Discovery settings
          </a>
          <button class="button primary" disabled={busy} onClick={search}>
            {busy ? "Searching…" : "Search"}
          </button>
        </div>
      </div>
      <p class="muted">Looks on this computer, and on your local network and tailnet when they are switched on in the settings.</p>
      {busy && (
        <p class="muted" role="status">
          Searching…
        </p>
      )}
      {error && <div class="field-error" role="alert">{error}</div>}
      {adding && (
        <ProviderForm
          editing={draftFor(adding)}
          submitText="Save"
          keyHint={adding.requires_key ? "this server asks for a key" : undefined}
          onDone={() => {
            setAdding(null);
            reload();
          }}
        />
      )}
      {settings && (
        <ul class="discovery-off" aria-label="Sources switched off">
          {SWITCHED.filter((w) => !settings.discovery[w.setting]).map((w) => (
            <li key={w.source} data-source={w.source}>
              <span class="muted">{w.off}</span>{" "}
              <a href={href({ page: "settings", field: `discovery.${w.setting}` })}>Switch it on</a>
            </li>
          ))}
        </ul>
      )}
      {report && (
        <>
          {report.sources.map((s) => (
            <section class="section discovery-source" aria-label={SOURCE_TEXT[s.source]} data-source={s.source}>
              <h2 class="section-title">{SOURCE_TEXT[s.source]}</h2>
              <p class="discovery-summary">
                {s.scanned} · {s.checked} checked · {s.found} found
              </p>
              {s.note && <p class="muted discovery-note">{s.note}</p>}
            </section>
          ))}
          <p class="muted">Searched in {report.duration_ms} ms.</p>
          {report.endpoints.length === 0 ? (
            <p class="muted">No model server answered.</p>
          ) : (
            <ul class="discovery-list" aria-label="Servers found">
              {report.endpoints.map((e) => (
                <EndpointRow endpoint={e} added={added.has(e.base_url)} onAdd={() => setAdding(e)} />
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

function EndpointRow({ endpoint: e, added, onAdd }: { endpoint: DiscoveredEndpoint; added: boolean; onAdd: () => void }) {
  // A tag that would only repeat what the row already says ("This computer" as host, source and place)
  // is left out.
  const said = new Set([e.host_label.toLowerCase()]);
  const fresh = (text: string) => {
    const key = text.toLowerCase();
    if (said.has(key)) return false;
    said.add(key);
    return true;
  };
  const source = SOURCE_TEXT[e.source];
  const scope = SCOPE_TEXT[e.scope] ?? e.scope;
  const showSource = fresh(source);
  const showScope = e.scope === "public" || fresh(scope);
  return (
    <li class="discovery-endpoint" data-base-url={e.base_url}>
      <div class="page-head">
        <div>
          <strong class="discovery-host">{e.host_label}</strong> · <span class="discovery-server">{e.server}</span> ·{" "}
          <span class="muted">{KIND_TEXT[e.kind] ?? e.kind} protocol</span>{" "}
          {showSource && <span class="tag discovery-from">{source}</span>}
        </div>
        <div class="actions">
          {added ? (
            <span class="tag" title="A model server with this base URL exists">
              added
            </span>
          ) : (
            <button class="button" onClick={onAdd} aria-label={`Add ${e.server} on ${e.host_label}`}>
              Add
            </button>
          )}
        </div>
      </div>
      <div>
        <code>{e.base_url}</code> {showScope && <span class={e.scope === "public" ? "tag warn" : "tag"}>{scope}</span>}{" "}
        <span class="muted">{e.latency_ms} ms</span> {e.requires_key && <span class="tag warn">needs a key</span>}
      </div>
      {e.models.length > 0 ? (
        <ul class="discovery-models" aria-label={`Models of ${e.server} on ${e.host_label}`}>
          {e.models.map((m) => (
            <li>
              <code>{m.id}</code>
              {m.context_length !== null && <span class="muted"> · {tokensText(m.context_length)}</span>}
            </li>
          ))}
        </ul>
      ) : (
        <p class="muted">{e.requires_key ? "The models show once a key is given." : "The server lists no models."}</p>
      )}
    </li>
  );
}
