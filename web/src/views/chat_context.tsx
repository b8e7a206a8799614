import { useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { Compaction, ContextState } from "../types";

const tokens = (n: number) => (n >= 10000 ? `${Math.round(n / 1000)}k` : n.toLocaleString("en-US"));

/** How much of the model's context window the chat fills, with Compact and the chat's compactions. */
export function ContextMeter({ sessionId }: { sessionId: string }) {
  const [state, setState] = useState<ContextState | null>(null);
  const [compactions, setCompactions] = useState<Compaction[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [showing, setShowing] = useState(false);
  const meter = useRef<HTMLButtonElement>(null);
  useResync(() => {
    bridge.invoke<ContextState>("context_state", { sessionId }).then(setState, (e) => setError(errorText(e)));
    bridge.invoke<Compaction[]>("list_compactions", { sessionId }).then(setCompactions, () => {});
  });
  useEvents(["context_changed", "compaction_added"], (e) => {
    if (e.type === "context_changed") {
      const next = e.state as ContextState;
      if (next.session_id === sessionId) setState(next);
    } else {
      const added = e.compaction as Compaction;
      if (added.session_id === sessionId) setCompactions((list) => [...list.filter((c) => c.id !== added.id), added]);
    }
  });
  const compact = () =>
    bridge.invoke("compact_session", { sessionId }).then(
      () => setError(null),
      (e) => setError(errorText(e)),
    );

  const share = state?.limit ? Math.min(100, Math.round((state.used * 100) / state.limit)) : null;
  const label = !state
    ? "Context"
    : `${state.estimated ? "~" : ""}${tokens(state.used)}${state.limit ? ` / ${tokens(state.limit)}` : ""} tokens`;
  return (
    <div
      class="chat-context"
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !showing) return;
        e.stopPropagation();
        setShowing(false);
        meter.current?.focus();
      }}
    >
      <button
        ref={meter}
        class="chat-meter"
        aria-controls={showing ? `context-${sessionId}` : undefined}
        aria-expanded={showing}
        aria-label={`Context used: ${label}${share !== null ? `, ${share}%` : ""}`}
        title={state?.estimated ? "Estimated from the text; the server has not reported a count yet" : undefined}
        onClick={() => setShowing(!showing)}
      >
        <span class="chat-meter-bar" aria-hidden="true">
          <span class={share !== null && share >= 85 ? "full" : ""} style={{ width: `${share ?? 0}%` }} />
        </span>
        <span>{label}</span>
      </button>
      {showing && (
        <div class="chat-context-panel" id={`context-${sessionId}`} role="region" aria-label="Context">
          {state?.compacting && <p role="status">Compacting the older messages…</p>}
          {state?.pending && !state.compacting && <p class="muted">Compaction runs when the reply ends.</p>}
          {state?.error && <p class="chat-error">{state.error}</p>}
          <button class="button" disabled={!state?.can_compact || state.compacting} onClick={compact}>
            Compact
          </button>
          {error && <div class="field-error" role="alert">{error}</div>}
          <h3 class="section-title chat-gap">Compactions</h3>
          {compactions.length === 0 ? (
            <p class="muted">None yet.</p>
          ) : (
            <ul class="chat-compactions">
              {compactions.map((c) => (
                <li key={c.id} data-status={c.status}>
                  <span class={c.status === "cut" ? "tag warn" : "tag"}>{c.status === "cut" ? "Cut" : "Summary"}</span>{" "}
                  <span class="muted">{c.created_at}</span>
                  {c.summary && <div class="chat-text">{c.summary}</div>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
