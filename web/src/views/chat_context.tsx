import { useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import type { Compaction, ContextState } from "../types";
import { countText, tokensText } from "../numbers";


/** The chat's context state as the core last reported it. */
export function useContextState(sessionId: string): [ContextState | null, string | null] {
  const [state, setState] = useState<ContextState | null>(null);
  const [error, setError] = useState<string | null>(null);
  useResync(() => {
    bridge.invoke<ContextState>("context_state", { sessionId }).then(setState, (e) => setError(errorText(e)));
  });
  useEvents(["context_changed"], (e) => {
    const next = e.state as ContextState;
    if (next.session_id === sessionId) setState(next);
  });
  return [state, error];
}

/** The chat's compactions, oldest first, kept up to date. */
export function useCompactions(sessionId: string): Compaction[] {
  const [compactions, setCompactions] = useState<Compaction[]>([]);
  useResync(() => {
    bridge.invoke<Compaction[]>("list_compactions", { sessionId }).then(setCompactions, () => {});
  });
  useEvents(["compaction_added"], (e) => {
    const added = e.compaction as Compaction;
    if (added.session_id === sessionId) setCompactions((list) => [...list.filter((c) => c.id !== added.id), added]);
  });
  return compactions;
}

/** A time the core wrote (UTC) as the user's own clock and calendar write it. */
export function localTime(iso: string): string {
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? iso : when.toLocaleString();
}

/** Where the model's view of the chat begins: the messages above were summarised or cut away. The
 *  summary the model reads instead is one click away. */
export function CompactionMark({ compaction, limit }: { compaction: Compaction; limit: number | null }) {
  const cut = compaction.status === "cut";
  const what = cut ? "Earlier messages were cut" : "Earlier messages were summarised";
  return (
    <div class={`chat-compaction${cut ? " cut" : ""}`} role="note" data-compaction={compaction.id}>
      <div>
        <strong>{what}</strong>
        {limit !== null && <span>: the server holds {tokensText(limit)}</span>}
        <span class="muted"> · {localTime(compaction.created_at)}</span>
      </div>
      <div class="muted">The model no longer sees the messages above this line{compaction.summary ? "; it reads the summary instead." : "."}</div>
      {compaction.summary && (
        <details class="chat-compaction-summary">
          <summary>Summary the model reads</summary>
          <div class="chat-text">{compaction.summary}</div>
        </details>
      )}
    </div>
  );
}

/** How much of the model's context window the chat fills, with Compact and the chat's compactions. */
export function ContextMeter({ sessionId }: { sessionId: string }) {
  const [state, stateError] = useContextState(sessionId);
  const compactions = useCompactions(sessionId);
  const [failed, setError] = useState<string | null>(null);
  const error = failed ?? stateError;
  const [showing, setShowing] = useState(false);
  const meter = useRef<HTMLButtonElement>(null);
  const compact = () =>
    bridge.invoke("compact_session", { sessionId }).then(
      () => setError(null),
      (e) => setError(errorText(e)),
    );

  const share = state?.limit ? Math.min(100, Math.round((state.used * 100) / state.limit)) : null;
  const label = !state
    ? "Context"
    : `${state.estimated ? "~" : ""}${countText(state.used)}${state.limit ? ` / ${countText(state.limit)}` : ""} tokens`;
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
                  <span class="muted">{localTime(c.created_at)}</span>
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
