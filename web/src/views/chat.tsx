import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText, type AppEvent } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type {
  AccessMode,
  ApprovalMode,
  ChatMessage,
  ChatMode,
  ChatSession,
  ModelInfo,
  Provider,
  Task,
  ThinkingLevel,
  ToolAction,
  Workspace,
} from "../types";
import { ContextMeter } from "./chat_context";
import { GettingStarted } from "./getting_started";
import { MessageList, type Messages, type Reveal } from "./chat_messages";
import { ConfirmDialog } from "./dialog";
import { lastChat, rememberChat, WorkspaceNav } from "./workspace_nav";
import { typing, useKeys } from "./keys";
import { TaskLink, TaskMark, useTaskChats } from "./task_chats";
import "./chat.css";

const MODES: [ChatMode, string][] = [
  ["chat", "Chat"],
  ["brainstorm", "Brainstorm"],
];
/** The names of the access levels, the same wherever a chat, a task or an issue's work offers them. */
export const ACCESS: [AccessMode, string][] = [
  ["none", "No tools"],
  ["ask", "Read only"],
  ["edit", "Read and edit"],
  ["agent", "Agent (edit and run)"],
];
export const APPROVAL: [ApprovalMode, string][] = [
  ["manual", "Ask every time"],
  ["accept_edits", "Accept edits"],
  ["auto", "Automatic"],
  ["plan", "Plan only"],
  ["bypass", "Bypass"],
];
const THINKING: [ThinkingLevel, string][] = [
  ["default", "Model default"],
  ["off", "Off"],
  ["low", "Low"],
  ["medium", "Medium"],
  ["high", "High"],
];

/** The chats of one workspace: the list on the left, the open chat on the right. */
export function ChatsView({ workspace, chatId }: { workspace: Workspace; chatId: string | null }) {
  const [chats, setChats] = useState<ChatSession[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const newChat = useRef<HTMLButtonElement>(null);
  const cancelCreating = () => {
    setCreating(false);
    // The form leaves with the keyboard in it: it goes back to the button that opened the form.
    requestAnimationFrame(() => newChat.current?.focus());
  };
  const reload = () =>
    bridge.invoke<ChatSession[]>("list_sessions", { workspaceId: workspace.id }).then(
      (list) => {
        setChats(list);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useResync(reload);
  // A new step or a finished one moves its chat to the top and may have given it a title.
  useEvents(["chat_message_started", "chat_finished"], reload);

  const open = chats?.find((c) => c.id === chatId) ?? null;
  const taskChats = useTaskChats(workspace.id);
  const [listOpen, setListOpen] = useState(false);
  // Coming back to the workspace opens the chat used last there.
  useEffect(() => {
    if (chatId !== null) rememberChat(workspace.id, chatId);
    else if (chats && !creating) {
      const last = lastChat(workspace.id, chats);
      if (last) location.replace(href({ page: "chats", id: workspace.id, chat: last }));
    }
  }, [chatId, chats === null]);
  useEffect(() => setListOpen(false), [chatId]);
  // Alt+N starts a chat, Alt+Up and Alt+Down open the chat above or below in the list.
  useKeys((ev) => {
    if (!ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return false;
    if (ev.key.toLowerCase() === "n" || ev.code === "KeyN") return (setCreating(true), true);
    if (ev.key !== "ArrowUp" && ev.key !== "ArrowDown") return false;
    if (!chats || chats.length === 0) return true;
    const at = chats.findIndex((c) => c.id === chatId);
    const next = at < 0 ? 0 : Math.min(chats.length - 1, Math.max(0, at + (ev.key === "ArrowUp" ? -1 : 1)));
    if (chats[next].id !== chatId) {
      setCreating(false);
      go(chats[next].id);
    }
    return true;
  });
  const replace = (chat: ChatSession) => setChats((list) => (list ?? []).map((c) => (c.id === chat.id ? chat : c)));
  const go = (id: string | null) => (location.hash = href({ page: "chats", id: workspace.id, chat: id }));

  return (
    <div class={listOpen ? "chats list-open" : "chats"}>
      <header class="ws-bar">
        <button class="button chat-list-toggle" aria-expanded={listOpen} aria-controls="chat-list" onClick={() => setListOpen(!listOpen)}>
          Chat list
        </button>
        <h1 class="ws-bar-name" title={workspace.root_path}>
          {workspace.name}
        </h1>
        <WorkspaceNav workspace={workspace} current="chats" />
      </header>
      <aside class="chat-list" id="chat-list" aria-label="Chats" onKeyDown={(e) => e.key === "Escape" && listOpen && setListOpen(false)}>
        <div class="chat-list-head">
          <button ref={newChat} class="button primary" onClick={() => setCreating(true)} aria-expanded={creating}>
            New chat
          </button>
        </div>
        {error && <div class="field-error chat-list-error" role="alert">{error}</div>}
        <ul class="chat-items" aria-label={`Chats of ${workspace.name}`}>
          {chats?.map((c) => (
            <li key={c.id}>
              <a class={c.id === chatId ? "chat-item active" : "chat-item"} href={href({ page: "chats", id: workspace.id, chat: c.id })} aria-current={c.id === chatId ? "page" : undefined}>
                <span class="chat-item-title">{c.title}</span>
                <span class="chat-item-model muted">
                  {taskChats.has(c.id) && <TaskMark />}
                  {c.model_id}
                </span>
              </a>
            </li>
          ))}
          {chats?.length === 0 && <li class="side-empty">No chats yet</li>}
        </ul>
      </aside>
      <section class="chat-main">
        {creating && (
          <NewChatForm
            workspaceId={workspace.id}
            chats={chats ?? []}
            onCancel={cancelCreating}
            onCreated={(chat) => {
              setCreating(false);
              setChats((list) => [chat, ...(list ?? []).filter((c) => c.id !== chat.id)]);
              go(chat.id);
            }}
          />
        )}
        {/* Kept while the form is open, so a cancelled form finds the chat as it was. */}
        {open ? (
          <ChatPane key={open.id} chat={open} task={taskChats.get(open.id) ?? null} hidden={creating} onChange={replace} onDeleted={() => (setChats((list) => list && list.filter((c) => c.id !== open.id)), reload(), go(null))} />
        ) : (
          !creating && (
            <div class="chat-empty muted">
              {chats?.length === 0 && <GettingStarted chatHere />}
              <p>{chats && chats.length > 0 ? "Pick a chat on the left, or start a new one." : "Start a chat to work on this workspace with a model."}</p>
            </div>
          )
        )}
      </section>
    </div>
  );
}

/** The model servers and, for the chosen one, its models; `onPick` gets the server and model ids. */
export function ModelPicker({
  providerId,
  modelId,
  onPick,
  onLoaded,
  disabled,
}: {
  providerId: string | null;
  modelId: string;
  /** `model` is what the server reported of the picked model, when it is in the list. */
  onPick: (providerId: string, modelId: string, model?: ModelInfo) => void;
  /** Hears the servers, and then each server's chat models, as they are read. */
  onLoaded?: (loaded: { providers: Provider[] } | { providerId: string; models: ModelInfo[] }) => void;
  disabled?: boolean;
}) {
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useResync(() => {
    bridge.invoke<Provider[]>("list_providers").then(
      (list) => {
        setProviders(list);
        onLoaded?.({ providers: list });
      },
      (e) => setError(errorText(e)),
    );
  });
  useEffect(() => {
    setModels(null);
    if (!providerId) return;
    let live = true;
    bridge.invoke<ModelInfo[]>("list_models", { providerId }).then(
      (list) => {
        if (!live) return;
        const chat = list.filter((m) => m.kind === "chat");
        setModels(chat);
        setError(null);
        onLoaded?.({ providerId, models: chat });
      },
      (e) => {
        if (!live) return;
        // Nothing is loading any more: the box offers no model and the error says why.
        setModels([]);
        setError(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [providerId]);
  const known = models?.some((m) => m.id === modelId) ?? false;
  return (
    <>
      <label class="chat-field">
        <span>Model server</span>
        <select
          class="input"
          aria-label="Model server"
          value={providerId ?? ""}
          disabled={disabled}
          onChange={(e) => onPick((e.target as HTMLSelectElement).value, "")}
        >
          {!providerId && <option value="">Choose a server…</option>}
          {providers?.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <label class="chat-field">
        <span>Model</span>
        <select
          class="input"
          aria-label="Model"
          value={modelId}
          disabled={disabled || !providerId || models === null}
          onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            if (providerId) onPick(providerId, id, models?.find((m) => m.id === id));
          }}
        >
          {(!modelId || !known) && <option value={modelId}>{modelId || (models === null && providerId ? "Loading models…" : "Choose a model…")}</option>}
          {models?.map((m) => (
            <option key={m.id} value={m.id}>
              {m.id}
            </option>
          ))}
        </select>
      </label>
      {error && <div class="field-error chat-field-error" role="alert">{error}</div>}
      {providers?.length === 0 && (
        <p class="muted chat-field-error">
          No model server yet. <a href={href({ page: "providers" })}>Add one</a> first.
        </p>
      )}
    </>
  );
}

/** Why a model starts without tools. */
export const noToolsText = (model: string) =>
  `No tools: the server reports that ${model} cannot call tools, so it gets no files or commands and answers from the conversation alone.`;

export function Choice<T extends string>({ label, value, options, onChange, disabled }: { label: string; value: T; options: [T, string][]; onChange: (v: T) => void; disabled?: boolean }) {
  return (
    <label class="chat-field">
      <span>{label}</span>
      <select class="input" aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange((e.target as HTMLSelectElement).value as T)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The server and model a new chat in the workspace starts on: those of the chat used last (the list
 *  comes newest first) whose server is still there. */
function lastUsedModel(chats: ChatSession[]): { providerId: string; modelId: string } | null {
  const last = chats.find((c) => c.provider_id !== null && c.model_id !== "");
  return last ? { providerId: last.provider_id as string, modelId: last.model_id } : null;
}

function NewChatForm({
  workspaceId,
  chats,
  onCreated,
  onCancel,
}: {
  workspaceId: string;
  chats: ChatSession[];
  onCreated: (chat: ChatSession) => void;
  onCancel: () => void;
}) {
  // Most chats in a workspace go on with the model of the last one: it is chosen already, and Create
  // has the keyboard, so Enter starts the chat.
  const [last] = useState(() => lastUsedModel(chats));
  const [providerId, setProviderId] = useState<string | null>(last?.providerId ?? null);
  const [modelId, setModelId] = useState(last?.modelId ?? "");
  const [mode, setMode] = useState<ChatMode>("chat");
  const [access, setAccess] = useState<AccessMode>("agent");
  const [noTools, setNoTools] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const form = useRef<HTMLFormElement>(null);
  const create = useRef<HTMLButtonElement>(null);
  // Whether the form chose for the user, who has not picked anything since: the keyboard then follows
  // to what is left to do, the model or Create.
  const chose = useRef(last !== null);
  const focusNext = () =>
    requestAnimationFrame(() => {
      const at = document.activeElement;
      if (at && at !== document.body && !form.current?.contains(at)) return;
      const box = form.current?.querySelector<HTMLSelectElement>('select[aria-label="Model"]');
      if (create.current && !create.current.disabled) create.current.focus();
      else if (box && !box.disabled) box.focus();
    });
  useLayoutEffect(() => (last ? create.current?.focus() : form.current?.querySelector("select")?.focus()), []);
  const pick = (p: string, m: string, model?: ModelInfo) => {
    setProviderId(p);
    setModelId(m);
    // Every message to a model its server says cannot call tools would be refused with tools
    // on, so such a model starts without them; picking another brings the usual default back.
    const without = model?.capabilities.tools === "no";
    if (without) setAccess("none");
    else if (noTools !== null) setAccess("agent");
    setNoTools(without ? m : null);
  };
  // With a single server there is nothing to choose: it is taken, and so is its model when it has one.
  // A model chosen before its server's list came in gets what the list says of its tools.
  const loaded = (what: { providers: Provider[] } | { providerId: string; models: ModelInfo[] }) => {
    if ("providers" in what) {
      if (providerId === null && what.providers.length === 1) {
        chose.current = true;
        setProviderId(what.providers[0].id);
      }
      return;
    }
    if (what.providerId !== providerId) return;
    if (modelId === "" && what.models.length === 1) pick(what.providerId, what.models[0].id, what.models[0]);
    else if (modelId !== "") {
      const model = what.models.find((m) => m.id === modelId);
      if (model) pick(what.providerId, modelId, model);
    }
    if (chose.current) focusNext();
    chose.current = false;
  };
  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (!providerId) return;
    setBusy(true);
    try {
      onCreated(await bridge.invoke<ChatSession>("create_session", { workspaceId, providerId, modelId, mode, access, skills: [] }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form ref={form} class="chat-new" aria-label="New chat" onSubmit={submit} onKeyDown={(e) => e.key === "Escape" && onCancel()}>
      <h1 class="page-title">New chat</h1>
      <div class="chat-new-fields">
        <ModelPicker
          providerId={providerId}
          modelId={modelId}
          onPick={(p, m, model) => {
            chose.current = false;
            pick(p, m, model);
          }}
          onLoaded={loaded}
        />
        <Choice label="Mode" value={mode} options={MODES} onChange={setMode} />
        <Choice label="Tools" value={access} options={ACCESS} onChange={setAccess} />
      </div>
      {noTools !== null && <p class="muted chat-new-note" role="note">{noToolsText(noTools)}</p>}
      {error && <div class="field-error" role="alert">{error}</div>}
      <div class="actions chat-new-actions">
        <button ref={create} type="submit" class="button primary" disabled={busy || !providerId || modelId === ""}>
          Create chat
        </button>
        <button type="button" class="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

/** The open chat: its settings, its messages with their tool actions, and the composer. */
function ChatPane({
  chat,
  task,
  hidden,
  onChange,
  onDeleted,
}: {
  chat: ChatSession;
  task: Task | null;
  hidden: boolean;
  onChange: (c: ChatSession) => void;
  onDeleted: () => void;
}) {
  const messages = useMessages(chat.id);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The reply runs while one of its steps streams, and also between steps while one of its tool
  // actions waits for the user or is still running: both are what the core last reported of them.
  const running =
    (messages.list?.some((m) => m.status === "streaming") ?? false) ||
    messages.actions.some((a) => a.status === "awaiting_approval" || a.status === "running");
  const setting = async (name: string, args: Record<string, unknown>) => {
    try {
      onChange(await bridge.invoke<ChatSession>(name, { sessionId: chat.id, ...args }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  // A server that refuses tools for this model: the chat goes on without them and asks again.
  const resendWithoutTools = async (content: string) => {
    try {
      onChange(await bridge.invoke<ChatSession>("set_session_access", { sessionId: chat.id, access: "none" }));
      const r = await bridge.invoke<{ user: ChatMessage; assistant: ChatMessage }>("send_message", { sessionId: chat.id, content });
      messages.add([r.user, r.assistant]);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const remove = () => bridge.invoke("delete_session", { sessionId: chat.id }).then(onDeleted, (e) => setError(errorText(e)));
  const [showSettings, setShowSettings] = useState(false);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const closeSettings = () => {
    setShowSettings(false);
    settingsButton.current?.focus();
  };
  const label = (options: [string, string][], value: string) => options.find(([v]) => v === value)?.[1] ?? value;
  const pane = useRef<HTMLDivElement>(null);
  const reveal = useRef<Reveal | null>(null);
  const stop = () => bridge.invoke("cancel_generation", { sessionId: chat.id }).catch((e) => setError(errorText(e)));
  // Escape stops a streaming reply; Alt+A and Alt+D answer the action waiting for the user, as its
  // card's own buttons do.
  useKeys((ev) => {
    if (hidden || deleting) return false;
    if (ev.key === "Escape" && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
      const inField = typing(ev) && !(ev.target as HTMLElement).classList.contains("chat-input");
      if (!running || inField) return false;
      stop();
      return true;
    }
    if (!ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return false;
    const which = ev.code === "KeyA" ? 0 : ev.code === "KeyD" ? 1 : -1;
    if (which < 0) return false;
    const press = (button: HTMLButtonElement | undefined) => {
      button?.scrollIntoView({ block: "nearest" });
      button?.click();
    };
    const buttons = pane.current?.querySelectorAll<HTMLButtonElement>(".chat-action.awaiting_approval .chat-action-buttons button");
    if (buttons?.[which]) press(buttons[which]);
    else {
      // The card waits in a message further up or down than the list draws: it is drawn and shown first.
      const action = messages.actions.find((a) => a.status === "awaiting_approval");
      if (!action || !reveal.current) return false;
      reveal.current(action.id, (card) => press(card.querySelectorAll<HTMLButtonElement>(".chat-action-buttons button")[which]));
    }
    return true;
  });

  return (
    <div class="chat-pane" hidden={hidden} ref={pane}>
      <header class="chat-head" onKeyDown={(e) => showSettings && e.key === "Escape" && (e.stopPropagation(), closeSettings())}>
        <ChatTitle chat={chat} onRename={(title) => setting("rename_session", { title })} />
        <div class="chat-head-tools">
          <button
            ref={settingsButton}
            class="button chat-settings-button"
            aria-expanded={showSettings}
            aria-controls={`chat-settings-${chat.id}`}
            title={`${chat.model_id} · ${label(ACCESS, chat.access)} · ${label(APPROVAL, chat.approval)}`}
            onClick={() => setShowSettings(!showSettings)}
          >
            <span class="chat-settings-summary">{chat.model_id}</span>
            <span class="chat-settings-access">{` · ${label(ACCESS, chat.access)}`}</span>
          </button>
          <ContextMeter sessionId={chat.id} />
          <button class="button danger chat-delete" onClick={() => setDeleting(true)}>
            Delete
          </button>
        </div>
        {/* Kept in the page while folded, so what the pickers hold stays read. */}
        <div
          class="chat-settings"
          id={`chat-settings-${chat.id}`}
          role="group"
          aria-label="Chat settings"
          hidden={!showSettings}
        >
          <ModelPicker providerId={chat.provider_id} modelId={chat.model_id} onPick={(providerId, modelId) => modelId && setting("set_session_model", { providerId, modelId })} />
          <Choice label="Mode" value={chat.mode} options={MODES} onChange={(mode) => setting("set_session_mode", { mode })} />
          <Choice label="Tools" value={chat.access} options={ACCESS} onChange={(access) => setting("set_session_access", { access })} />
          <Choice label="Approval" value={chat.approval} options={APPROVAL} onChange={(approval) => setting("set_session_approval", { approval })} />
          <Choice label="Thinking" value={chat.thinking} options={THINKING} onChange={(thinking) => setting("set_session_thinking", { thinking })} />
          <button class="button" onClick={closeSettings}>
            Done
          </button>
        </div>
        {error && (
          <div class="field-error chat-settings-error" role="alert">
            {error}
          </div>
        )}
      </header>
      {task && <TaskLink task={task} />}
      <MessageList chatId={chat.id} messages={messages} reveal={reveal} onResendWithoutTools={chat.access === "none" ? undefined : resendWithoutTools} />
      <Composer chatId={chat.id} running={running} onSent={messages.add} onStop={stop} />
      {deleting && (
        <ConfirmDialog title="Delete this chat?" action="Delete chat" onConfirm={remove} onClose={() => setDeleting(false)}>
          <p>“{chat.title}” and all its messages are deleted. A reply still running is stopped first.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function ChatTitle({ chat, onRename }: { chat: ChatSession; onRename: (title: string) => Promise<void> }) {
  const [editing, setEditing] = useState<string | null>(null);
  const rename = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(false);
  // Saved or cancelled, the keyboard goes back to Rename rather than to the top of the page.
  useLayoutEffect(() => {
    if (editing === null && wasEditing.current) rename.current?.focus();
    wasEditing.current = editing !== null;
  }, [editing]);
  if (editing === null)
    return (
      <div class="chat-title-row">
        <h1 class="page-title chat-title">{chat.title}</h1>
        <button ref={rename} class="button chat-rename" onClick={() => setEditing(chat.title)}>
          Rename
        </button>
      </div>
    );
  const save = async (ev: Event) => {
    ev.preventDefault();
    await onRename(editing);
    setEditing(null);
  };
  return (
    <form class="chat-title-row" aria-label="Rename chat" onSubmit={save}>
      <input
        class="input chat-title-input"
        aria-label="Title"
        value={editing}
        autoFocus
        onInput={(e) => setEditing((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === "Escape" && setEditing(null)}
      />
      <button type="submit" class="button primary">
        Save
      </button>
      <button type="button" class="button" onClick={() => setEditing(null)}>
        Cancel
      </button>
    </form>
  );
}

interface Page {
  messages: ChatMessage[];
  actions: ToolAction[];
  has_older: boolean;
}

/** How often at most a streaming reply is drawn anew: each drawing lays out and paints the reply's end,
 *  and a page drawing every frame of a fast reply would leave little time for anything else. */
const STREAM_FRAME_MS = 50;
/** A drawing of a streaming reply is followed by at least this many times its own cost in free time
 *  before the next: where a drawing is slow (a long reply in a window that repaints its whole list for
 *  each scroll), the reply is drawn less often rather than the page's thread being kept busy, so typing,
 *  scrolling and the next events still get their turn within a frame or two. */
const STREAM_FRAME_IDLE = 2;

/** Calls `run` before the first frame drawn after `wait` ms, or soon anyway where frames are not
 *  drawn (a hidden window); the returned handle cancels it. */
function nextFrame(run: () => void, wait = 0): { cancel: () => void } {
  let done = false;
  let frame = 0;
  const once = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    clearTimeout(delay);
    run();
  };
  const arm = () => {
    if (!done) frame = requestAnimationFrame(once);
  };
  const delay = wait > 0 ? setTimeout(arm, wait) : (arm(), undefined);
  const timer = setTimeout(once, wait + 100);
  return {
    cancel: () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      clearTimeout(delay);
    },
  };
}

/** Adds or replaces each item by id, keeping the list in the order the chat stored them. With
 *  `keep`, an item the list already has stays as it is (it may have streamed on since). */
function upsert<T extends { id: string }>(list: T[], items: T[], keep = false): T[] {
  const out = [...list];
  for (const item of items) {
    const at = out.findIndex((m) => m.id === item.id);
    if (at < 0) out.push(item);
    else if (!keep) out[at] = item;
  }
  return out;
}

/** A chat's messages and tool actions: the newest page, older pages on demand, and the events that
 *  stream replies into it. A piece that does not follow the text assembled so far reads the page again
 *  from that message on. */
function useMessages(chatId: string): Messages {
  const [list, setList] = useState<ChatMessage[] | null>(null);
  const [actions, setActions] = useState<ToolAction[]>([]);
  const [hasOlder, setHasOlder] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The list as the events have left it; the state behind `list` follows it once per frame.
  const current = useRef<ChatMessage[] | null>(null);
  const resyncing = useRef(false);
  // Every change goes through the ref at once, so events of one batch build on each other. A streamed
  // piece reaches the view with all the others of its frame, a frame at most every STREAM_FRAME_MS and
  // after a free time of STREAM_FRAME_IDLE times the last one's cost (`soon`); anything else shows at
  // once, with the pieces before it.
  const frame = useRef<{ cancel: () => void } | null>(null);
  const shownAt = useRef(0);
  // What the last drawing cost, from giving the view the list to the page's next task (the render
  // runs before it, and its layout with it).
  const frameCost = useRef(0);
  // The list and messages made since the view was last given the list: the pieces of one frame
  // change them in place rather than copying the list once per piece.
  const fresh = useRef(new Set<object>());
  const show = () => {
    frame.current?.cancel();
    frame.current = null;
    fresh.current.clear();
    const start = performance.now();
    shownAt.current = start;
    setList(current.current);
    setTimeout(() => (frameCost.current = performance.now() - start), 0);
  };
  useEffect(() => () => frame.current?.cancel(), []);
  const change = (f: (old: ChatMessage[] | null) => ChatMessage[] | null, soon = false) => {
    const next = f(current.current);
    current.current = next;
    if (!soon) show();
    else if (!frame.current) {
      const gap = Math.max(STREAM_FRAME_MS, (1 + STREAM_FRAME_IDLE) * frameCost.current);
      frame.current = nextFrame(show, shownAt.current + gap - performance.now());
    }
  };

  // A page is read while events keep coming: a message that finished or an action that moved on
  // while the read was on its way is newer than the page, so it is laid over the page again; one that
  // started meanwhile may be missing from the page, so it is added when the page lacks it.
  const late = useRef({
    pending: 0,
    messages: new Map<string, ChatMessage>(),
    started: new Map<string, ChatMessage>(),
    actions: new Map<string, ToolAction>(),
  });
  const readPage = (args: Record<string, unknown>, apply: (page: Page) => void) => {
    const seen = late.current;
    if (seen.pending++ === 0) {
      seen.messages.clear();
      seen.started.clear();
      seen.actions.clear();
    }
    return bridge.invoke<Page>("list_message_page", { sessionId: chatId, ...args }).then(
      (page) => {
        seen.pending -= 1;
        const messages = page.messages.map((m) => seen.messages.get(m.id) ?? m);
        for (const m of [...seen.started.values(), ...seen.messages.values()]) {
          if (!messages.some((p) => p.id === m.id)) messages.push(seen.messages.get(m.id) ?? m);
        }
        const actions = upsert(page.actions, [...seen.actions.values()]);
        apply({ ...page, messages, actions });
      },
      (e) => {
        seen.pending -= 1;
        throw e;
      },
    );
  };

  const load = () =>
    readPage({}, (page) => {
      change(() => page.messages);
      setActions(page.actions);
      setHasOlder(page.has_older);
      setError(null);
    }).catch((e) => setError(errorText(e)));
  useResync(load);

  const resyncFrom = (messageId: string) => {
    if (resyncing.current) return;
    resyncing.current = true;
    readPage({ from: messageId }, (page) => {
      resyncing.current = false;
      change((old) => {
        const at = (old ?? []).findIndex((m) => m.id === messageId);
        return at < 0 ? upsert(old ?? [], page.messages) : [...(old ?? []).slice(0, at), ...page.messages];
      });
      setActions((old) => upsert(old, page.actions));
    }).catch((e) => {
      resyncing.current = false;
      setError(errorText(e));
    });
  };

  useEvents(["chat_message_started", "chat_finished", "chat_delta", "chat_stage", "tool_action_updated"], (e: AppEvent) => {
    if (e.type === "tool_action_updated") {
      const action = e.action as ToolAction;
      if (action.session_id !== chatId) return;
      if (late.current.pending > 0) late.current.actions.set(action.id, action);
      setActions((old) => upsert(old, [action]));
      return;
    }
    if (e.type === "chat_message_started" || e.type === "chat_finished") {
      const message = e.message as ChatMessage;
      if (message.session_id !== chatId) return;
      if (late.current.pending > 0) (e.type === "chat_finished" ? late.current.messages : late.current.started).set(message.id, message);
      change((old) => (old ? upsert(old, [message], e.type === "chat_message_started") : old));
      return;
    }
    if (e.session_id !== chatId || !current.current) return;
    const id = e.message_id as string;
    const known = current.current.find((m) => m.id === id);
    if (!known) {
      resyncFrom(current.current[current.current.length - 1]?.id ?? id);
      return;
    }
    if (e.type === "chat_stage") {
      change((old) => old && old.map((m) => (m.id === id ? { ...m, stage: e.stage as ChatMessage["stage"] } : m)));
      return;
    }
    const follows = (text: string, piece: string, at: number): string | null => {
      if (at > text.length) return null;
      // A piece the page already has (it came with a resync) adds only what is new.
      return at + piece.length <= text.length ? text : text.slice(0, at) + piece;
    };
    const content = follows(known.content, e.content as string, e.content_at as number);
    const reasoning = follows(known.reasoning, e.reasoning as string, e.reasoning_at as number);
    if (content === null || reasoning === null) {
      resyncFrom(id);
      return;
    }
    const list = current.current;
    const own = <T extends object>(item: T, copy: () => T) => {
      if (fresh.current.has(item)) return item;
      const made = copy();
      fresh.current.add(made);
      return made;
    };
    const message = own(known, () => ({ ...known }));
    message.content = content;
    message.reasoning = reasoning;
    delete message.stage;
    const next = own(list, () => [...list]);
    next[next.indexOf(known)] = message;
    change(() => next, true);
  });

  const loadOlder = () => {
    const first = list?.[0];
    if (!first) return;
    bridge.invoke<Page>("list_message_page", { sessionId: chatId, before: first.id }).then(
      (page) => {
        change((old) => [...page.messages, ...(old ?? []).filter((m) => !page.messages.some((p) => p.id === m.id))]);
        setActions((old) => upsert(page.actions, old));
        setHasOlder(page.has_older);
      },
      (e) => setError(errorText(e)),
    );
  };
  const add = (items: ChatMessage[]) => change((old) => upsert(old ?? [], items, true));
  return { list, actions, hasOlder, error, loadOlder, add };
}

function Composer({ chatId, running, onSent, onStop }: { chatId: string; running: boolean; onSent: (m: ChatMessage[]) => void; onStop: () => void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => box.current?.focus(), [chatId]);
  // Stop leaves once the reply has ended; the keyboard goes to the message box, not the page's top.
  useLayoutEffect(() => {
    if (!running && document.activeElement === document.body) box.current?.focus();
  }, [running]);
  const send = async () => {
    if (text.trim() === "" || busy) return;
    setBusy(true);
    try {
      if (running) onSent([await bridge.invoke<ChatMessage>("queue_message", { sessionId: chatId, content: text })]);
      else {
        const r = await bridge.invoke<{ user: ChatMessage; assistant: ChatMessage }>("send_message", { sessionId: chatId, content: text });
        onSent([r.user, r.assistant]);
      }
      setText("");
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      class="chat-composer"
      aria-label="Message"
      onSubmit={(ev) => {
        ev.preventDefault();
        send();
      }}
    >
      {error && <div class="field-error" role="alert">{error}</div>}
      <div class="chat-composer-row">
        <textarea
          ref={box}
          class="input chat-input"
          aria-label="Message to the model"
          placeholder={running ? "Add a message; the model reads it in this reply" : "Message the model (Enter sends, Shift+Enter for a new line)"}
          rows={3}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            }
            // Ctrl+C with nothing selected has nothing to copy: it stops the reply, as in a terminal.
            const box = e.currentTarget as HTMLTextAreaElement;
            if (running && e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyC" && box.selectionStart === box.selectionEnd) {
              e.preventDefault();
              onStop();
            }
          }}
        />
        <div class="chat-composer-actions">
          <button type="submit" class="button primary" disabled={busy || text.trim() === ""}>
            {running ? "Queue" : "Send"}
          </button>
          {running && (
            <button type="button" class="button danger" onClick={onStop} title="Stop the reply (Escape)">
              Stop
            </button>
          )}
        </div>
      </div>
    </form>
  );
}
