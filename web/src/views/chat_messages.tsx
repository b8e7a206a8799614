import { Component } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ChatMessage, Compaction, ToolAction } from "../types";
import { ListWindow, type Anchor, type Range } from "../windowing";
import { ActionCard, reviewTitle } from "./chat_actions";
import { CompactionMark, useCompactions, useContextState } from "./chat_context";
import { Text } from "./chat_text";
import { Markdown } from "./markdown";

/** A chat's messages and tool actions as the page holds them. */
export interface Messages {
  list: ChatMessage[] | null;
  actions: ToolAction[];
  hasOlder: boolean;
  error: string | null;
  loadOlder: () => void;
  add: (m: ChatMessage[]) => void;
}

/** Brings the card of a tool action into view, drawing its message first when it is not drawn, and
 *  then calls `then` with the card. */
export type Reveal = (actionId: string, then?: (card: HTMLElement) => void) => void;

// How a server words its refusal of a request with tools for a model that has none.
const TOOLS_REFUSED = /does not support tools/i;

/** How far beyond each edge of the view messages are drawn: a scroll shows drawn messages, and only
 *  a scroll that comes within half of it draws more. */
const OVERSCAN = 800;
/** A chat of at most this many messages is drawn whole: it costs little, and the page's own find and
 *  every message stay at hand. */
const WHOLE = 40;
/** The view follows the reply while it is this near the bottom. */
const FOLLOW = 40;

/** The room a message takes before it has been drawn, from its text and its tool actions, so the
 *  scroll bar is about right before the view gets there. Messages do not change once made (a new
 *  text is a new object), so each is weighed once. */
const weighed = new WeakMap<ChatMessage, number>();
function estimateHeight(m: ChatMessage, actions: number): number {
  let text = weighed.get(m);
  if (text === undefined) {
    let lines = 1;
    for (let at = m.content.indexOf("\n"); at >= 0; at = m.content.indexOf("\n", at + 1)) lines++;
    text = 24 + (lines + Math.floor(m.content.length / 110)) * 21 + (m.reasoning !== "" ? 30 : 0);
    weighed.set(m, text);
  }
  return text + actions * 64;
}

/** The part of a waiting card the user decides with: its buttons, or the card until they are drawn. */
const decisionOf = (card: HTMLElement) => card.querySelector<HTMLElement>(".chat-action-buttons") ?? card;

/** Whether all of `part` lies inside the visible part of `view` (a pixel of rounding either way). */
function wholeInView(view: HTMLElement, part: HTMLElement): boolean {
  const seen = view.getBoundingClientRect();
  const at = part.getBoundingClientRect();
  return at.top >= seen.top - 1 && at.bottom <= seen.bottom + 1;
}

/** Scrolls a card into view: whole when it fits; a taller one shows its head first, where reading it
 *  starts, and its buttons once the head has been in view. */
function bringCard(view: HTMLElement, card: HTMLElement) {
  const seen = view.getBoundingClientRect();
  const at = card.getBoundingClientRect();
  if (at.height <= seen.height) card.scrollIntoView({ block: "nearest" });
  else if (at.top >= seen.bottom || at.bottom <= seen.top) card.scrollIntoView({ block: "start" });
  else decisionOf(card).scrollIntoView({ block: "nearest" });
}

function groupBy<T>(items: T[], key: (item: T) => string): Map<string, T[]> {
  const out = new Map<string, T[]>();
  for (const item of items) {
    const k = key(item);
    const list = out.get(k);
    if (list) list.push(item);
    else out.set(k, [item]);
  }
  return out;
}

const NONE: never[] = [];

/** A chat's messages, drawn only near the view: a long chat keeps its messages as data and draws the
 *  few the user can scroll to next, with their highlighting, so opening it and scrolling it cost the
 *  same at a thousand messages as at twenty. */
export function MessageList({
  chatId,
  messages,
  onResendWithoutTools,
  reveal,
}: {
  chatId: string;
  messages: Messages;
  onResendWithoutTools?: (content: string) => void;
  /** Set to the list's own `Reveal` for the keys of the pane around it. */
  reveal?: { current: Reveal | null };
}) {
  const box = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const { list, actions } = messages;
  const compactions = useCompactions(chatId);
  const [context] = useContextState(chatId);
  const [, redraw] = useState(0);
  const again = () => redraw((n) => n + 1);

  // The rows, their heights and where the view is. The view's top is kept as an anchor in the rows
  // rather than as a scroll offset, so it stays on the same text while heights above it change.
  const win = useRef<ListWindow | null>(null);
  win.current ??= new ListWindow(OVERSCAN, WHOLE);
  const w = win.current;
  const anchor = useRef<Anchor | null>(null);
  const viewHeight = useRef(800);
  const drawn = useRef<Range>({ start: 0, end: 0, before: 0, after: 0 });
  const jumping = useRef<{ action: string; then?: (card: HTMLElement) => void } | null>(null);
  const focusRow = useRef<string | null>(null);

  const shown = list ?? NONE;
  const byMessage = useRef<{ actions: ToolAction[]; map: Map<string, ToolAction[]> }>({ actions: NONE, map: new Map() });
  if (byMessage.current.actions !== actions) byMessage.current = { actions, map: groupBy(actions, (a) => a.message_id) };
  const actionsOf = byMessage.current.map;
  // Each delegation's title by its job's id, for the cards that review those jobs.
  const delegations = useRef<{ actions: ToolAction[]; map: Map<string, string> }>({ actions: NONE, map: new Map() });
  if (delegations.current.actions !== actions)
    delegations.current = { actions, map: new Map(actions.filter((a) => a.tool === "team_delegate").map((a) => [a.id, a.summary])) };
  const titleOf = (a: ToolAction) => reviewTitle(a, delegations.current.map);
  const laidOut = useRef<{ list: ChatMessage[]; actions: Map<string, ToolAction[]> } | null>(null);
  if (laidOut.current?.list !== shown || laidOut.current.actions !== actionsOf) {
    laidOut.current = { list: shown, actions: actionsOf };
    w.setRows(
      shown.map((m) => m.id),
      (i) => estimateHeight(shown[i], actionsOf.get(shown[i].id)?.length ?? 0),
    );
  }
  const marks = groupBy(compactions, (c: Compaction) => c.first_kept_message_id);

  // Where the view's top will be, in the rows' own offsets.
  const intended = () => {
    if (pinned.current) return w.total - viewHeight.current;
    const at = anchor.current && w.topFor(anchor.current);
    return at ?? 0;
  };
  const range = w.range(intended(), viewHeight.current);
  drawn.current = range;

  // Where the rows start inside the scrolled content.
  const origin = () => {
    const el = box.current!;
    return rows.current ? rows.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
  };

  const [waiting, setWaiting] = useState<string | null>(null);
  const waitingAction = () => actions.find((a) => a.status === "awaiting_approval") ?? null;
  const cardOf = (id: string) => box.current?.querySelector<HTMLElement>(`.chat-action[data-action="${CSS.escape(id)}"]`) ?? null;
  // A card that waits for the user must not wait unseen: while the view follows the reply it is
  // scrolled into view; otherwise a bar says a decision waits, and jumps there, whenever the card's
  // buttons are not all in view (a card whose message is not drawn is out of view).
  const checkWaiting = () => {
    const el = box.current;
    const action = waitingAction();
    if (!el || !action) return setWaiting(null);
    const card = cardOf(action.id);
    setWaiting(card && wholeInView(el, decisionOf(card)) ? null : action.id);
  };
  // A card taller than the view stops the following at its head while the user reads it; once it is
  // decided, the view follows the reply again, so the next card comes into view whole.
  const headed = useRef<string | null>(null);
  // Where the view was last put to follow the reply. The scroll event of that move comes a frame later,
  // when the rows may have grown below it (a diff drawn): it must not read as the user leaving the bottom.
  const placed = useRef(0);

  // Puts the view where it belongs: at the bottom while it follows the reply, else on its anchor.
  const settle = () => {
    const el = box.current;
    if (!el) return;
    if (pinned.current) {
      el.scrollTop = el.scrollHeight;
      placed.current = el.scrollTop;
      // A tall card (a long diff) shows its head, where reading it starts.
      const card = el.querySelector<HTMLElement>('.chat-action[data-status="awaiting_approval"]');
      if (card && card.getBoundingClientRect().top < el.getBoundingClientRect().top) {
        headed.current = card.dataset.action ?? null;
        pinned.current = false;
        card.scrollIntoView({ block: "start" });
      }
      return;
    }
    const top = anchor.current && w.topFor(anchor.current);
    if (top === null) return;
    const want = origin() + top;
    if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
  };

  // Whether the drawn rows still cover the view with half the margin to spare.
  const covered = () => {
    const el = box.current;
    if (!el || w.count === 0) return true;
    const need = w.range(el.scrollTop - origin(), el.clientHeight, OVERSCAN / 2);
    return need.start >= drawn.current.start && need.end <= drawn.current.end;
  };

  const measure = (row: Element) => w.measure((row as HTMLElement).dataset.row!, row.getBoundingClientRect().height);

  // Heights that change after drawing (a diff view built, an output opened, a font loaded) keep the
  // view in place at once; drawing more rows, when needed, waits for the next frame.
  const sizes = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  const frame = useRef(0);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    sizes.current = new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) if (e.target.isConnected && measure(e.target)) changed = true;
      if (!changed) return;
      settle();
      if (!covered() && !frame.current) frame.current = requestAnimationFrame(() => ((frame.current = 0), again()));
    });
    return () => {
      sizes.current?.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    viewHeight.current = el.clientHeight || viewHeight.current;
    let changed = false;
    const now = new Set<Element>();
    for (const row of Array.from(rows.current?.children ?? [])) {
      now.add(row);
      if (measure(row)) changed = true;
      if (!observed.current.has(row)) sizes.current?.observe(row);
    }
    for (const row of observed.current) if (!now.has(row)) sizes.current?.unobserve(row);
    observed.current = now;
    if (headed.current !== null && !actions.some((a) => a.id === headed.current && a.status === "awaiting_approval")) {
      headed.current = null;
      pinned.current = true;
    }
    settle();
    // The keyboard was in a message that is no longer drawn: it stays in the list, which goes on
    // scrolling with the keys, rather than falling back to the top of the page.
    if (focusRow.current !== null && (document.activeElement === null || document.activeElement === document.body)) {
      const i = w.indexOf(focusRow.current);
      if (i < range.start || i >= range.end) el.focus({ preventScroll: true });
      focusRow.current = null;
    }
    const jump = jumping.current;
    const card = jump && cardOf(jump.action);
    if (jump && card) {
      jumping.current = null;
      bringCard(el, card);
      card.focus({ preventScroll: true });
      jump.then?.(card);
    }
    checkWaiting();
    if (changed || !covered()) again();
  });

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW;
    pinned.current = atBottom || (pinned.current && el.scrollTop >= placed.current - 1);
    anchor.current = w.anchorAt(el.scrollTop - origin());
    // The user went to read elsewhere: deciding the tall card no longer brings the view down.
    const card = headed.current === null ? null : cardOf(headed.current);
    if (card) {
      const seen = el.getBoundingClientRect();
      const at = card.getBoundingClientRect();
      if (at.bottom <= seen.top || at.top >= seen.bottom) headed.current = null;
    }
    if (!covered()) again();
    checkWaiting();
  };

  const show: Reveal = (actionId, then) => {
    const action = actions.find((a) => a.id === actionId);
    const card = cardOf(actionId);
    if (card || !action || w.indexOf(action.message_id) < 0) {
      if (card && box.current) bringCard(box.current, card);
      card?.focus({ preventScroll: true });
      if (card) then?.(card);
      return;
    }
    pinned.current = false;
    anchor.current = { id: action.message_id, delta: 0 };
    jumping.current = { action: actionId, then };
    again();
  };
  if (reveal) reveal.current = show;

  // The refused reply offers to send the user's message before it again, without tools.
  const resendFor = (m: ChatMessage) => {
    if (!onResendWithoutTools || m.role !== "assistant" || !m.error || !TOOLS_REFUSED.test(m.error) || !list) return undefined;
    const asked = list
      .slice(0, list.indexOf(m))
      .reverse()
      .find((u) => u.role === "user" && !u.notice);
    return asked && (() => onResendWithoutTools(asked.content));
  };
  const elsewhere = actions.filter((a) => w.indexOf(a.message_id) < 0);
  return (
    <div
      class="chat-messages"
      ref={box}
      tabIndex={-1}
      onScroll={onScroll}
      onFocusIn={(e) => (focusRow.current = (e.target as HTMLElement).closest<HTMLElement>("[data-row]")?.dataset.row ?? null)}
      role="log"
      aria-label="Messages"
      aria-busy={list === null}
    >
      {messages.error && <div class="field-error" role="alert">{messages.error}</div>}
      {messages.hasOlder && (
        <button class="button chat-older" onClick={messages.loadOlder}>
          Show older messages
        </button>
      )}
      {list?.length === 0 && <p class="muted chat-hint">Ask something about this workspace. The model answers here.</p>}
      {shown.length > 0 && (
        <div class="chat-rows" ref={rows} style={{ paddingTop: `${range.before}px`, paddingBottom: `${range.after}px` }}>
          {shown.slice(range.start, range.end).map((m) => (
            <div class="chat-row" key={m.id} data-row={m.id}>
              {marks.get(m.id)?.map((c) => (
                <CompactionMark key={c.id} compaction={c} limit={context?.limit ?? null} />
              ))}
              <MessageItem message={m} actions={actionsOf.get(m.id) ?? NONE} resend={resendFor(m)} titleOf={titleOf} />
            </div>
          ))}
        </div>
      )}
      {elsewhere.length > 0 && (
        <div class="chat-elsewhere" aria-label="Actions of earlier messages">
          {elsewhere.map((a) => (
            <ActionCard key={a.id} action={a} title={titleOf(a)} />
          ))}
        </div>
      )}
      <span hidden data-chat={chatId} />
      {waiting && (
        <div class="chat-waiting-bar" role="status">
          <span>A tool call is waiting for your decision.</span>
          <button type="button" class="button primary" onClick={() => show(waiting)}>
            Show it
          </button>
        </div>
      )}
    </div>
  );
}

const STATUS_NOTE: Partial<Record<ChatMessage["status"], string>> = {
  cancelled: "Stopped",
  interrupted: "Interrupted: Tavlen stopped before this reply finished",
};

/** A message drawn again only when it or one of its actions changed: while a reply streams, the
 *  messages before it stay as they are. */
type ItemProps = { message: ChatMessage; actions: ToolAction[]; resend?: () => void; titleOf: (a: ToolAction) => string };

class MessageItem extends Component<ItemProps> {
  shouldComponentUpdate(next: ItemProps) {
    const old = this.props.actions;
    return (
      next.message !== this.props.message ||
      !next.resend !== !this.props.resend ||
      next.actions.length !== old.length ||
      next.actions.some((a, i) => a !== old[i] || next.titleOf(a) !== this.props.titleOf(a))
    );
  }
  render() {
    return <MessageView message={this.props.message} actions={this.props.actions} resend={this.props.resend} titleOf={this.props.titleOf} />;
  }
}

function MessageView({ message, actions, resend, titleOf }: ItemProps) {
  const m = message;
  if (m.notice)
    return (
      <div class="chat-notice" role="note" data-message={m.id}>
        <Text text={m.content} />
      </div>
    );
  if (m.role === "user")
    return (
      <article class="chat-msg user" data-message={m.id} aria-label="Your message">
        <Text text={m.content} />
      </article>
    );
  const streaming = m.status === "streaming";
  const empty = m.content === "" && m.reasoning === "" && actions.length === 0;
  return (
    <article class="chat-msg assistant" data-message={m.id} data-status={m.status} aria-label="Reply" aria-busy={streaming}>
      {m.reasoning !== "" && (
        <details class="chat-reasoning">
          <summary>{streaming && m.content === "" ? "Thinking…" : "Reasoning"}</summary>
          <Markdown text={m.reasoning} />
        </details>
      )}
      {m.content !== "" && (
        <div class="chat-answer">
          <Markdown text={m.content} />
        </div>
      )}
      {actions.map((a) => (
        <ActionCard key={a.id} action={a} title={titleOf(a)} />
      ))}
      {streaming && <Stage message={m} quiet={!empty} />}
      {STATUS_NOTE[m.status] && <div class="chat-status muted">{STATUS_NOTE[m.status]}</div>}
      {m.error && (
        <div class="chat-error" role="alert">
          {m.error}
        </div>
      )}
      {resend && (
        <div class="chat-tools-refused" role="note">
          <p>This model cannot call tools on its server. Set Tools to “No tools” for this chat, or pick a model that can call tools.</p>
          <button type="button" class="button primary" onClick={resend}>
            Resend without tools
          </button>
        </div>
      )}
    </article>
  );
}

function Stage({ message, quiet }: { message: ChatMessage; quiet: boolean }) {
  const s = message.stage;
  let text = quiet ? "" : "Waiting for the model…";
  if (s?.stage === "sent") text = "Sent to the model, waiting for its answer…";
  else if (s?.stage === "reading") text = `Reading the conversation… ${s.total > 0 ? Math.floor((s.processed * 100) / s.total) : 0}%`;
  return (
    <div class="chat-stage muted" role="status">
      <span class="chat-pulse" aria-hidden="true" />
      {text}
    </div>
  );
}
