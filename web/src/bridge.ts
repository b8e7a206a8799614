// The page's one road to the core. Inside the window, calls go through the shell's
// script-message handler and events arrive through `window.__tavlenDispatch`; in a
// browser served by remote access, calls are HTTP POSTs and events one server-sent
// event stream. Everything the rest of the page does with the core goes through here.

export type ErrorValue = { code: string; message: string } | string;

export type AppEvent = { type: string; [key: string]: unknown };
export type EventListener = (event: AppEvent) => void;
export type ConnectionState = "connecting" | "connected" | "disconnected";

/** The shell's script-message handler: takes the command name and its arguments as JSON text,
 *  answers a JSON text {"ok": …} or {"error": …}. */
export interface WindowHandler {
  postMessage(message: { cmd: string; args: string }): Promise<unknown>;
}

export interface EventStream {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  addEventListener(name: string, listener: (ev: unknown) => void): void;
  close(): void;
}

/** What the bridge needs of its surroundings; tests hand in fakes. */
export interface BridgeEnv {
  handler: WindowHandler | null;
  fetch: (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
    ok: boolean;
    status: number;
    text(): Promise<string>;
  }>;
  openEventStream: (url: string) => EventStream;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  isVisible: () => boolean;
  on: (target: "document" | "window", name: string, listener: () => void) => void;
  openWindow: (url: string) => void;
  alert: (text: string) => void;
  warn: (text: string) => void;
  /** Where the shell delivers events inside the window. */
  exposeDispatch: (dispatch: (name: string, payload: string) => void) => void;
}

export const EVENT_NAME = "tavlen://event";
export const FIRST_RETRY_MS = 1000;
export const LAST_RETRY_MS = 30000;

const UNREACHABLE = "Can't reach Tavlen. Is it still running, with remote access on?";
const TOO_LARGE = "That is too large to send over remote access.";

export interface Bridge {
  /** True when the page runs inside the program's own window. */
  readonly inWindow: boolean;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to every event; returns the unsubscribe function. */
  subscribe(listener: EventListener): () => void;
  /** Called on every resync, before subscribers get team_changed and providers_changed. */
  onResync(listener: () => void): () => void;
  onConnection(listener: (state: ConnectionState) => void): () => void;
  connection(): ConnectionState;
  openLink(url: string): Promise<void>;
}

export function createBridge(env: BridgeEnv): Bridge {
  const inWindow = env.handler !== null;
  const subscribers = new Set<EventListener>();
  const resyncListeners = new Set<() => void>();
  const connectionListeners = new Set<(state: ConnectionState) => void>();
  let state: ConnectionState = inWindow ? "connected" : "connecting";
  let stream: EventStream | null = null;
  let retryMs = FIRST_RETRY_MS;
  let retryTimer: unknown = null;
  let disconnected = false;

  function setState(next: ConnectionState) {
    if (state === next) return;
    state = next;
    for (const l of [...connectionListeners]) l(next);
  }

  function deliverEnvelope(text: string) {
    let envelope: { version?: unknown; event?: AppEvent };
    try {
      envelope = JSON.parse(text);
    } catch {
      return;
    }
    if (envelope === null || typeof envelope !== "object") return;
    if (envelope.version !== 1) {
      env.warn(`Ignoring event with unsupported version ${String(envelope.version)}`);
      return;
    }
    const event = envelope.event;
    if (!event || typeof event !== "object") return;
    for (const l of [...subscribers]) l(event);
  }

  function resync() {
    for (const l of [...resyncListeners]) l();
    for (const l of [...subscribers]) l({ type: "team_changed" });
    for (const l of [...subscribers]) l({ type: "providers_changed" });
  }

  function markDisconnected() {
    disconnected = true;
    setState("disconnected");
  }

  function openStream() {
    if (retryTimer !== null) {
      env.clearTimeout(retryTimer);
      retryTimer = null;
    }
    if (stream) stream.close();
    const s = env.openEventStream("/api/events");
    stream = s;
    s.onopen = () => {
      if (stream !== s) return;
      retryMs = FIRST_RETRY_MS;
      const wasDisconnected = disconnected;
      disconnected = false;
      setState("connected");
      if (wasDisconnected) resync();
    };
    s.onmessage = (ev) => {
      if (stream === s) deliverEnvelope(ev.data);
    };
    s.addEventListener("resync", () => {
      if (stream === s) resync();
    });
    s.onerror = () => {
      if (stream !== s) return;
      markDisconnected();
      // The browser would retry on its own schedule; we keep ours, with back-off.
      s.close();
      stream = null;
      const delay = retryMs;
      retryMs = Math.min(retryMs * 2, LAST_RETRY_MS);
      retryTimer = env.setTimeout(() => {
        retryTimer = null;
        openStream();
      }, delay);
    };
  }

  function reopenNow() {
    if (stream === null && retryTimer === null) return; // not subscribed yet
    markDisconnected();
    openStream();
  }

  if (inWindow) {
    env.exposeDispatch((name, payload) => {
      if (name === EVENT_NAME && typeof payload === "string") deliverEnvelope(payload);
    });
  } else {
    env.on("document", "visibilitychange", () => {
      if (env.isVisible()) reopenNow();
    });
    env.on("window", "online", () => {
      if (env.isVisible()) reopenNow();
    });
    env.on("window", "offline", () => {
      if (stream !== null || retryTimer !== null) markDisconnected();
    });
  }

  async function invokeInWindow(name: string, args: Record<string, unknown>): Promise<unknown> {
    // The arguments stay JSON text so the core reads them with its own strict reader.
    const replyText = await env.handler!.postMessage({ cmd: name, args: JSON.stringify(args) });
    const reply = typeof replyText === "string" ? JSON.parse(replyText) : replyText;
    if (reply && typeof reply === "object" && "error" in reply) throw reply.error;
    return reply?.ok ?? null;
  }

  async function invokeRemote(name: string, args: Record<string, unknown>): Promise<unknown> {
    let response;
    try {
      response = await env.fetch(`/api/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-tavlen": "1" },
        body: JSON.stringify(args),
      });
    } catch {
      throw { code: "internal", message: UNREACHABLE };
    }
    if (response.status === 413) throw { code: "internal", message: TOO_LARGE };
    if (!response.ok) {
      let text = "";
      try {
        text = await response.text();
      } catch {
        text = "";
      }
      throw { code: "internal", message: text || `Tavlen answered ${response.status}` };
    }
    const body = JSON.parse(await response.text());
    if (body && typeof body === "object" && "error" in body) throw body.error;
    return body?.ok ?? null;
  }

  return {
    inWindow,
    invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      return (inWindow ? invokeInWindow(name, args) : invokeRemote(name, args)) as Promise<T>;
    },
    subscribe(listener) {
      subscribers.add(listener);
      if (!inWindow && stream === null && retryTimer === null) openStream();
      return () => subscribers.delete(listener);
    },
    onResync(listener) {
      resyncListeners.add(listener);
      return () => resyncListeners.delete(listener);
    },
    onConnection(listener) {
      connectionListeners.add(listener);
      return () => connectionListeners.delete(listener);
    },
    connection: () => state,
    async openLink(url: string) {
      if (!inWindow) {
        env.openWindow(url);
        return;
      }
      try {
        await invokeInWindow("plugin:opener|open_url", { url });
      } catch {
        env.alert(`Tavlen could not open this link:\n\n${url}`);
      }
    },
  };
}

/** The text to show for an error value, a script error or anything else thrown. */
export function errorText(error: unknown): string {
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return typeof error === "string" ? error : String(error);
}

export function errorCode(error: unknown): string | null {
  if (error && typeof error === "object" && "code" in error) {
    const code = (error as { code: unknown }).code;
    if (typeof code === "string") return code;
  }
  return null;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tavlen?: WindowHandler } };
    __tavlenDispatch?: (name: string, payload: string) => void;
  }
}

export function browserEnv(): BridgeEnv {
  return {
    handler: window.webkit?.messageHandlers?.tavlen ?? null,
    fetch: (url, init) => window.fetch(url, init),
    openEventStream: (url) => new EventSource(url) as unknown as EventStream,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    isVisible: () => document.visibilityState === "visible",
    on: (target, name, listener) => (target === "document" ? document : window).addEventListener(name, listener),
    openWindow: (url) => {
      window.open(url, "_blank", "noopener,noreferrer");
    },
    alert: (text) => window.alert(text),
    warn: (text) => console.warn(text),
    exposeDispatch: (dispatch) => {
      Object.defineProperty(window, "__tavlenDispatch", { value: dispatch, writable: false, configurable: false });
    },
  };
}
