import { describe, expect, it } from "vitest";
import { createBridge, type BridgeEnv, type EventStream, type AppEvent } from "./bridge";

class FakeStream implements EventStream {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  named = new Map<string, (ev: unknown) => void>();
  closed = false;
  constructor(readonly url: string) {}
  addEventListener(name: string, listener: (ev: unknown) => void) {
    this.named.set(name, listener);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  send(data: string) {
    this.onmessage?.({ data });
  }
  fail() {
    this.onerror?.({});
  }
}

type Response = { ok: boolean; status: number; text(): Promise<string> };

type WindowMessage = { cmd: string; args: string };

function fakeEnv(opts: { inWindow?: (msg: WindowMessage) => Promise<unknown>; fetch?: (url: string, init: any) => Promise<Response> }) {
  const streams: FakeStream[] = [];
  const timers: { fn: () => void; ms: number; id: number }[] = [];
  const listeners = new Map<string, () => void>();
  const log = { warnings: [] as string[], alerts: [] as string[], opened: [] as string[], cleared: [] as number[] };
  let dispatch: ((name: string, payload: string) => void) | null = null;
  let visible = true;
  let nextId = 1;
  const env: BridgeEnv = {
    handler: opts.inWindow ? { postMessage: opts.inWindow } : null,
    fetch: opts.fetch ?? (() => Promise.reject(new TypeError("no network"))),
    openEventStream: (url) => {
      const s = new FakeStream(url);
      streams.push(s);
      return s;
    },
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ fn, ms, id });
      return id;
    },
    clearTimeout: (h) => {
      log.cleared.push(h as number);
      const i = timers.findIndex((t) => t.id === h);
      if (i >= 0) timers.splice(i, 1);
    },
    isVisible: () => visible,
    on: (target, name, l) => listeners.set(`${target}:${name}`, l),
    openWindow: (url) => log.opened.push(url),
    alert: (text) => log.alerts.push(text),
    warn: (text) => log.warnings.push(text),
    exposeDispatch: (d) => (dispatch = d),
  };
  return {
    env,
    streams,
    timers,
    log,
    dispatch: (name: string, payload: string) => dispatch!(name, payload),
    fire: (key: string) => listeners.get(key)!(),
    setVisible: (v: boolean) => (visible = v),
    runTimer: () => timers.shift()!.fn(),
  };
}

const response = (status: number, text: string): Response => ({
  ok: status >= 200 && status < 300,
  status,
  text: () => Promise.resolve(text),
});

describe("invoke inside the window", () => {
  it("sends the name and the arguments as JSON text and unwraps the reply", async () => {
    const sent: WindowMessage[] = [];
    const f = fakeEnv({
      inWindow: async (msg) => {
        sent.push(msg);
        return '{"ok":{"version":"0.3.9"}}';
      },
    });
    const bridge = createBridge(f.env);
    expect(bridge.inWindow).toBe(true);
    await expect(bridge.invoke("app_info")).resolves.toEqual({ version: "0.3.9" });
    await bridge.invoke("rename_session", { sessionId: "s", title: "t" });
    expect(sent).toEqual([
      { cmd: "app_info", args: "{}" },
      { cmd: "rename_session", args: '{"sessionId":"s","title":"t"}' },
    ]);
  });

  it.each([
    ['{"error":"Command nope not found"}', "Command nope not found"],
    ['{"error":{"code":"not_found","message":"workspace not found"}}', { code: "not_found", message: "workspace not found" }],
  ])("rejects with the error value of %s", async (reply, expected) => {
    const bridge = createBridge(fakeEnv({ inWindow: async () => reply }).env);
    await expect(bridge.invoke("nope")).rejects.toEqual(expected);
  });

  it("keeps a reply that holds script text as data", async () => {
    const text = "</script><script>globalThis.pwned = 1</script>";
    const bridge = createBridge(fakeEnv({ inWindow: async () => JSON.stringify({ ok: text }) }).env);
    await expect(bridge.invoke("get_settings")).resolves.toBe(text);
    expect((globalThis as any).pwned).toBeUndefined();
  });
});

describe("invoke over remote access", () => {
  it("posts JSON to the encoded command path with the marker header", async () => {
    const calls: { url: string; init: any }[] = [];
    const f = fakeEnv({
      fetch: async (url, init) => {
        calls.push({ url, init });
        return response(200, '{"ok":null}');
      },
    });
    const bridge = createBridge(f.env);
    await expect(bridge.invoke("a b/c")).resolves.toBeNull();
    await bridge.invoke("rename_session", { sessionId: "s", title: "t" });
    expect(calls[0].url).toBe("/api/invoke/a%20b%2Fc");
    expect(calls[0].init).toEqual({
      method: "POST",
      headers: { "content-type": "application/json", "x-tavlen": "1" },
      body: "{}",
    });
    expect(JSON.parse(calls[1].init.body)).toEqual({ sessionId: "s", title: "t" });
  });

  it.each([
    ["no answer", () => Promise.reject(new TypeError("failed")), { code: "internal", message: "Can't reach Tavlen. Is it still running, with remote access on?" }],
    ["413", () => Promise.resolve(response(413, "big")), { code: "internal", message: "That is too large to send over remote access." }],
    ["403 with text", () => Promise.resolve(response(403, "not from the tailnet")), { code: "internal", message: "not from the tailnet" }],
    ["502 without text", () => Promise.resolve(response(502, "")), { code: "internal", message: "Tavlen answered 502" }],
    ["an error body", () => Promise.resolve(response(200, '{"error":"Command x not found"}')), "Command x not found"],
  ])("maps %s to its error", async (_name, fetch, expected) => {
    const bridge = createBridge(fakeEnv({ fetch }).env);
    await expect(bridge.invoke("x")).rejects.toEqual(expected);
  });
});

describe("events inside the window", () => {
  it("delivers version 1 envelopes in order and drops others with a warning", () => {
    const f = fakeEnv({ inWindow: async () => '{"ok":null}' });
    const bridge = createBridge(f.env);
    const got: AppEvent[] = [];
    bridge.subscribe((e) => got.push(e));
    for (let i = 0; i < 1000; i++) {
      f.dispatch("tavlen://event", JSON.stringify({ version: 1, event: { type: "chat_delta", content_at: i } }));
    }
    f.dispatch("tavlen://event", '{"version":2,"event":{"type":"team_changed"}}');
    f.dispatch("other://event", '{"version":1,"event":{"type":"team_changed"}}');
    expect(got.map((e) => e.content_at)).toEqual([...Array(1000).keys()]);
    expect(f.log.warnings).toEqual(["Ignoring event with unsupported version 2"]);
    expect(f.streams).toHaveLength(0);
  });
});

describe("the remote event stream", () => {
  it("opens one stream at the first subscription and delivers envelopes to all subscribers", () => {
    const f = fakeEnv({});
    const bridge = createBridge(f.env);
    expect(f.streams).toHaveLength(0);
    const a: AppEvent[] = [];
    const b: AppEvent[] = [];
    bridge.subscribe((e) => a.push(e));
    bridge.subscribe((e) => b.push(e));
    expect(f.streams.map((s) => s.url)).toEqual(["/api/events"]);
    f.streams[0].open();
    f.streams[0].send('{"version":1,"event":{"type":"git_changed","workspace_id":"w"}}');
    f.streams[0].send('{"version":7,"event":{"type":"git_changed","workspace_id":"w"}}');
    expect(a).toEqual([{ type: "git_changed", workspace_id: "w" }]);
    expect(b).toEqual(a);
    expect(f.log.warnings).toEqual(["Ignoring event with unsupported version 7"]);
    expect(bridge.connection()).toBe("connected");
  });

  it("reconnects with a doubling delay up to 30 s, then resyncs when a stream opens", () => {
    const f = fakeEnv({});
    const bridge = createBridge(f.env);
    const order: string[] = [];
    bridge.onResync(() => order.push("resync"));
    bridge.subscribe((e) => order.push(e.type));
    f.streams[0].open();
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      f.streams[f.streams.length - 1].fail();
      expect(bridge.connection()).toBe("disconnected");
      expect(f.streams[f.streams.length - 1].closed).toBe(true);
      delays.push(f.timers[0].ms);
      f.runTimer();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(order).toEqual([]);
    f.streams[f.streams.length - 1].open();
    expect(bridge.connection()).toBe("connected");
    expect(order).toEqual(["resync", "team_changed", "providers_changed"]);
    // The delay starts over after a successful open.
    f.streams[f.streams.length - 1].fail();
    expect(f.timers[0].ms).toBe(1000);
  });

  it("resyncs on the server's resync event, and reopens at once when the page is shown again", () => {
    const f = fakeEnv({});
    const bridge = createBridge(f.env);
    let resyncs = 0;
    bridge.onResync(() => resyncs++);
    bridge.subscribe(() => {});
    f.streams[0].open();
    f.streams[0].named.get("resync")!({});
    expect(resyncs).toBe(1);

    f.fire("document:visibilitychange");
    expect(bridge.connection()).toBe("disconnected");
    expect(f.streams).toHaveLength(2);
    expect(f.streams[0].closed).toBe(true);
    f.streams[1].open();
    expect(resyncs).toBe(2);

    f.fire("window:offline");
    expect(bridge.connection()).toBe("disconnected");
    f.setVisible(false);
    f.fire("window:online");
    expect(f.streams).toHaveLength(2);
    f.setVisible(true);
    f.fire("window:online");
    expect(f.streams).toHaveLength(3);
    // A late event of a replaced stream is ignored.
    const got: AppEvent[] = [];
    bridge.subscribe((e) => got.push(e));
    f.streams[1].send('{"version":1,"event":{"type":"team_changed"}}');
    expect(got).toEqual([]);
  });
});

describe("links", () => {
  it("opens in a new browsing context in a remote browser", async () => {
    const f = fakeEnv({});
    await createBridge(f.env).openLink("https://example.org/");
    expect(f.log.opened).toEqual(["https://example.org/"]);
  });

  it("asks the window's opener, and tells the user when it fails", async () => {
    const sent: any[] = [];
    const f = fakeEnv({
      inWindow: async (msg) => {
        sent.push({ cmd: msg.cmd, args: JSON.parse(msg.args) });
        return JSON.stringify(sent.length === 1 ? { ok: null } : { error: "refused" });
      },
    });
    const bridge = createBridge(f.env);
    await bridge.openLink("https://example.org/");
    await bridge.openLink("file:///etc/passwd");
    expect(sent[0]).toEqual({ cmd: "plugin:opener|open_url", args: { url: "https://example.org/" } });
    expect(f.log.alerts).toEqual(["Tavlen could not open this link:\n\nfile:///etc/passwd"]);
  });
});
