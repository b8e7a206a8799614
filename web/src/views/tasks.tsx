import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, remembered, useEvents, useRefresh, useResync } from "../core";
import { href } from "../route";
import type { AccessMode, ApprovalMode, ChatSession, MessagePage, Task, TaskEvent, TaskInput, TaskStatus, Workspace } from "../types";
import { ACCESS, APPROVAL, Choice, ModelPicker } from "./chat";
import type { BranchInfo } from "./git_lists";
import "./tasks.css";
import { WorkspaceNav } from "./workspace_nav";
import { codeSpans, outcomeOf, UNATTENDED, workspaceApproval } from "./task_outcome";
import { unattendedLine } from "./task_approval";
import { SuggestInput } from "./suggest_input";

const COLUMNS: { title: string; statuses: TaskStatus[] }[] = [
  { title: "Draft", statuses: ["draft"] },
  { title: "Queued", statuses: ["queued"] },
  { title: "Running", statuses: ["running", "waiting_for_approval"] },
  { title: "Paused", statuses: ["paused"] },
  { title: "Finished", statuses: ["completed", "failed", "cancelled", "interrupted"] },
];

const STATUS_TEXT: Record<TaskStatus, string> = {
  draft: "Draft",
  queued: "Queued",
  running: "Running",
  waiting_for_approval: "Waiting for your approval",
  paused: "Paused",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

// A task works through its tools, so it is offered every level but "No tools".
const TASK_ACCESS = ACCESS.filter(([level]) => level !== "none");
const ACCESS_TEXT = Object.fromEntries(ACCESS) as Record<AccessMode, string>;
const APPROVAL_TEXT = Object.fromEntries(APPROVAL) as Record<ApprovalMode, string>;

/** The board as the core orders it, read again after every change it announces. Changes that come
 *  while a read is under way are folded into one more read after it. */
function useBoard() {
  const [board, setBoard] = useState<Task[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reading = useRef({ busy: false, again: false });
  const reload = () => {
    const r = reading.current;
    if (r.busy) {
      r.again = true;
      return;
    }
    r.busy = true;
    bridge
      .invoke<Task[]>("list_tasks")
      .then(
        (list) => {
          setBoard(list);
          setError(null);
        },
        (e) => setError(errorText(e)),
      )
      .finally(() => {
        r.busy = false;
        if (r.again) {
          r.again = false;
          reload();
        }
      });
  };
  useResync(reload);
  useRefresh(reload);
  useEvents(["task_updated", "task_deleted"], reload);
  /** Shows a task as a command replied it, in its place until the next read. */
  const replace = (task: Task) => setBoard((list) => list?.map((t) => (t.id === task.id ? task : t)) ?? list);
  return { board, error, setBoard, replace };
}

/** Which of the workspaces have a chat reply, task or team job running, asked again whenever a task
 *  changes or a reply starts or ends. */
export function useBusyWorkspaces(ids: string[]): Set<string> {
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const key = ids.join("\n");
  const asking = useRef(0);
  const ask = () => {
    const round = ++asking.current;
    Promise.all(ids.map((id) => bridge.invoke<boolean>("workspace_busy", { workspaceId: id }).then((b) => (b ? id : null), () => null))).then(
      (answers) => round === asking.current && setBusy(new Set(answers.filter((id): id is string => id !== null))),
    );
  };
  useEffect(ask, [key]);
  useResync(ask);
  useEvents(["task_updated", "chat_message_started", "chat_finished"], ask);
  return busy;
}

export function BusyMark() {
  return (
    <span class="tag busy-mark" title="A chat reply, task or team job is running here">
      Busy
    </span>
  );
}

/** The tasks of every workspace, or of one, as a board with a column per status. */
export function TasksView({ workspaceId, taskId = null, workspaces }: { workspaceId: string | null; taskId?: string | null; workspaces: Workspace[] }) {
  const { board, error, setBoard, replace } = useBoard();
  // Come from a task's chat, the board shows that task's card and gives it the keyboard.
  const loaded = board !== null;
  useEffect(() => {
    if (!taskId || !loaded) return;
    const card = document.querySelector<HTMLElement>(`.task-card[data-task="${CSS.escape(taskId)}"]`);
    if (!card) return;
    card.scrollIntoView({ block: "center" });
    card.dataset.arrived = "";
    card.addEventListener("blur", () => delete card.dataset.arrived, { once: true });
    card.focus();
  }, [taskId, loaded]);
  const [creating, setCreating] = useState(false);
  const newTask = useRef<HTMLButtonElement>(null);
  // The form leaves with the keyboard in it: it goes back to the button that opened the form.
  const doneCreating = () => {
    setCreating(false);
    requestAnimationFrame(() => newTask.current?.focus());
  };
  const names = new Map(workspaces.map((w) => [w.id, w.name]));
  const here = workspaces.find((w) => w.id === workspaceId) ?? null;
  const shown = board?.filter((t) => workspaceId === null || t.workspace_id === workspaceId) ?? null;
  const titles = new Map((board ?? []).map((t) => [t.id, t.title]));
  const name = (id: string) => names.get(id) ?? id;
  const busy = useBusyWorkspaces([...new Set((shown ?? []).map((t) => t.workspace_id))]);

  return (
    <div class="page tasks">
      <div class="page-head">
        <h1 class="page-title">{workspaceId ? `Tasks of ${name(workspaceId)}` : "Tasks"}</h1>
        {here && <WorkspaceNav workspace={here} current="tasks" />}
        <div class="actions">
          {workspaceId && (
            <a class="button" href={href({ page: "tasks", id: null })}>
              All workspaces
            </a>
          )}
          {!creating && (
            <button ref={newTask} class="button primary" onClick={() => setCreating(true)}>
              New task
            </button>
          )}
        </div>
      </div>
      {creating && (
        <NewTaskForm
          workspaces={workspaces}
          workspaceId={workspaceId}
          board={board ?? []}
          name={name}
          onDone={doneCreating}
        />
      )}
      {error && <div class="field-error" role="alert">{error}</div>}
      {shown && shown.length === 0 && !creating && <p class="muted">No tasks yet. A task is a prompt that runs on its own, in the order you give it.</p>}
      {shown && shown.length > 0 && (
        <div class="task-board">
          {COLUMNS.map((column) => (
            <Column
              key={column.title}
              title={column.title}
              tasks={shown.filter((t) => column.statuses.includes(t.status))}
              name={name}
              titles={titles}
              board={board ?? []}
              busy={busy}
              onTask={replace}
              onBoard={setBoard}
            />
          ))}
        </div>
      )}
    </div>
  );
}

/** The workspaces of a column in the order they first come on the board, each with its tasks in board order. */
function groups(tasks: Task[]): [string, Task[]][] {
  const by = new Map<string, Task[]>();
  for (const t of tasks) {
    const list = by.get(t.workspace_id);
    if (list) list.push(t);
    else by.set(t.workspace_id, [t]);
  }
  return [...by];
}

function Column({
  title,
  tasks,
  name,
  titles,
  board,
  busy,
  onTask,
  onBoard,
}: {
  title: string;
  tasks: Task[];
  name: (id: string) => string;
  titles: Map<string, string>;
  board: Task[];
  busy: Set<string>;
  onTask: (t: Task) => void;
  onBoard: (b: Task[]) => void;
}) {
  const [dragged, setDragged] = useState<Task | null>(null);
  const [dropError, setDropError] = useState<{ workspace: string; text: string } | null>(null);
  const draggable = title === "Queued";
  /** Puts the dragged card where `target` stands and sends the workspace's queued ids in that order. */
  const drop = async (target: Task, list: Task[]) => {
    const moving = dragged;
    setDragged(null);
    if (!moving || moving.id === target.id || moving.workspace_id !== target.workspace_id) return;
    const ids = list.map((t) => t.id).filter((id) => id !== moving.id);
    const from = list.findIndex((t) => t.id === moving.id);
    const to = list.findIndex((t) => t.id === target.id);
    ids.splice(from < to ? ids.indexOf(target.id) + 1 : ids.indexOf(target.id), 0, moving.id);
    try {
      onBoard(await bridge.invoke<Task[]>("reorder_tasks", { workspaceId: target.workspace_id, ids }));
      setDropError(null);
    } catch (e) {
      setDropError({ workspace: target.workspace_id, text: errorText(e) });
    }
  };
  return (
    <section class="task-column" aria-label={title}>
      <h2 class="section-title task-column-title">
        {title} <span class="task-count">{tasks.length}</span>
      </h2>
      {groups(tasks).map(([workspace, list]) => (
        <div key={workspace} class="task-group" role="group" aria-label={name(workspace)}>
          <h3 class="task-group-title">
            <a href={href({ page: "tasks", id: workspace })}>{name(workspace)}</a>
            {busy.has(workspace) && <BusyMark />}
          </h3>
          {list.map((t) => (
            <TaskCard
              key={t.id}
              task={t}
              titles={titles}
              board={board}
              onChange={onTask}
              drag={
                draggable
                  ? {
                      onStart: () => setDragged(t),
                      onEnd: () => setDragged(null),
                      onDrop: () => drop(t, list),
                      target: dragged !== null && dragged.workspace_id === t.workspace_id && dragged.id !== t.id,
                    }
                  : null
              }
            />
          ))}
          {dropError?.workspace === workspace && <div class="field-error" role="alert">{dropError.text}</div>}
        </div>
      ))}
    </section>
  );
}

interface Drag {
  onStart: () => void;
  onEnd: () => void;
  onDrop: () => void;
  target: boolean;
}

const FINISHED: TaskStatus[] = ["completed", "failed", "cancelled", "interrupted"];
const RUN_OWNED: TaskStatus[] = ["running", "waiting_for_approval"];

function TaskCard({
  task,
  titles,
  board,
  onChange,
  drag,
}: {
  task: Task;
  titles: Map<string, string>;
  board: Task[];
  onChange: (t: Task) => void;
  drag: Drag | null;
}) {
  const [priority, setPriority] = useState(String(task.priority));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [over, setOver] = useState(false);
  // What the card waits for after asking a running task's run to pause or stop; the run settles it.
  const [pending, setPending] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [history, setHistory] = useState<TaskEvent[] | null>(null);
  useEffect(() => setPriority(String(task.priority)), [task.priority]);
  useEffect(() => setPending(null), [task.status, task.updated_at]);
  const act = async (name: string, args: Record<string, unknown> = {}) => {
    setBusy(true);
    try {
      const reply = await bridge.invoke<Task | null>(name, { id: task.id, ...args });
      if (reply) onChange(reply);
      setError(null);
      return reply;
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  /** Pause and Cancel of a task its run owns only ask the run; the card says so until the run ends it. */
  const stop = async (name: "pause_task" | "cancel_task", waiting: string) => {
    const reply = await act(name);
    if (reply && RUN_OWNED.includes(reply.status)) setPending(waiting);
  };
  const showHistory = async () => {
    if (history) return setHistory(null);
    try {
      setHistory(await bridge.invoke<TaskEvent[]>("task_events", { id: task.id }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  // Deleting a task that did not complete pauses the queued tasks waiting on it.
  const pausing = task.status === "completed" ? [] : board.filter((t) => t.status === "queued" && t.depends_on.includes(task.id));
  const wanted = priorityOf(priority);
  const setPriorityTo = (ev: Event) => {
    ev.preventDefault();
    if (wanted !== null && wanted !== task.priority) act("set_task_priority", { priority: wanted });
  };
  const job = task.job_type !== null;
  return (
    <article
      class={`task-card${over ? " drop-target" : ""}`}
      // Focusable from code only: a link to the task (from its chat) puts the keyboard on its card.
      tabIndex={-1}
      aria-label={task.title}
      data-task={task.id}
      data-status={task.status}
      draggable={drag !== null}
      onDragStart={
        drag
          ? (e) => {
              e.dataTransfer?.setData("text/plain", task.id);
              drag.onStart();
            }
          : undefined
      }
      onDragEnd={drag ? () => (setOver(false), drag.onEnd()) : undefined}
      onDragOver={
        drag
          ? (e) => {
              if (!drag.target) return;
              e.preventDefault();
              setOver(true);
            }
          : undefined
      }
      onDragLeave={drag ? () => setOver(false) : undefined}
      onDrop={
        drag
          ? (e) => {
              e.preventDefault();
              setOver(false);
              drag.onDrop();
            }
          : undefined
      }
    >
      <div class="task-card-head">
        <h4 class="task-title">{task.title}</h4>
        {task.pinned && (
          <span class="tag task-pin" title="Starts before the workspace's other queued tasks">
            Pinned
          </span>
        )}
      </div>
      <div class="task-meta muted">
        <span class="task-model">{task.model_id || "No model"}</span>
        <span>{ACCESS_TEXT[task.access]}</span>
        <span>{APPROVAL_TEXT[task.approval]}</span>
        {task.branch && (
          <span class="task-branch" title="Runs on this branch">
            <code>{task.branch}</code>
          </span>
        )}
        {job && <span class="tag">team job</span>}
      </div>
      {task.depends_on.length > 0 && (
        <div class="task-deps muted">
          Waits on: {task.depends_on.map((id) => titles.get(id) ?? "a task no longer on the board").join(", ")}
        </div>
      )}
      <div class="task-status" data-testid="task-status">
        {STATUS_TEXT[task.status]}
        {pending && <span class="task-pending"> · {pending}</span>}
        {task.attempt > 0 && <span class="muted"> · attempt {task.attempt}</span>}
        {task.status === "queued" && task.next_attempt_at && (
          <span class="task-retry" title={task.next_attempt_at}>
            {" "}
            · Retrying at {clockTime(task.next_attempt_at)}
          </span>
        )}
      </div>
      {task.error && <div class="task-error">{task.error}</div>}
      {task.session_id && (
        <a class="task-chat" href={href({ page: "chats", id: task.workspace_id, chat: task.session_id })}>
          Open its chat
        </a>
      )}
      {FINISHED.includes(task.status) && task.session_id ? (
        <TaskOutcome sessionId={task.session_id} finishedAt={task.finished_at} />
      ) : (
      <div class="task-controls">
        <form class="task-priority" onSubmit={setPriorityTo}>
          <label>
            <span class="muted">Priority</span>
            <PriorityInput value={priority} onChange={setPriority} disabled={busy} />
          </label>
          <button type="submit" class="button small" disabled={busy || wanted === null || wanted === task.priority}>
            Set
          </button>
        </form>
        <div class="actions task-actions">
          <button class="button small" disabled={busy} onClick={() => act("move_task", { up: true })}>
            Move up
          </button>
          <button class="button small" disabled={busy} onClick={() => act("move_task", { up: false })}>
            Move down
          </button>
          {!job && task.pinned && (
            <button class="button small" disabled={busy} onClick={() => act("pin_task", { pinned: false })}>
              Unpin
            </button>
          )}
          {!job && !task.pinned && task.status === "queued" && (
            <button class="button small" disabled={busy} onClick={() => act("pin_task", { pinned: true })}>
              Pin
            </button>
          )}
        </div>
      </div>
      )}
      <div class="actions task-actions task-status-actions">
        {(task.status === "queued" || RUN_OWNED.includes(task.status)) && (
          <button class="button small" disabled={busy || pending !== null} onClick={() => stop("pause_task", "Pausing…")}>
            Pause
          </button>
        )}
        {!job && task.status === "draft" && (
          <button class="button small" disabled={busy} onClick={() => act("resume_task")}>
            Queue
          </button>
        )}
        {!job && task.status === "paused" && (
          <button class="button small" disabled={busy} onClick={() => act("resume_task")}>
            Resume
          </button>
        )}
        {!FINISHED.includes(task.status) && (
          <button class="button small" disabled={busy || pending === "Cancelling…"} onClick={() => stop("cancel_task", "Cancelling…")}>
            Cancel
          </button>
        )}
        {!job && ["failed", "cancelled", "interrupted"].includes(task.status) && (
          <button class="button small" disabled={busy} onClick={() => act("retry_task")}>
            Retry
          </button>
        )}
        <button class="button small" aria-expanded={history !== null} onClick={showHistory}>
          History
        </button>
        {!deleting && (
          <button class="button small danger" disabled={busy} onClick={() => setDeleting(true)}>
            Delete
          </button>
        )}
      </div>
      {deleting && (
        <div class="task-confirm" role="group" aria-label={`Delete ${task.title}`}>
          <span>
            Delete “{task.title}”? Its chat stays.
            {pausing.length > 0 && ` Waiting on it, ${pausing.map((t) => `“${t.title}”`).join(", ")} will pause.`}
          </span>
          <button class="button small danger" disabled={busy} onClick={() => act("delete_task").then(() => setDeleting(false))}>
            Delete task
          </button>
          <button class="button small" disabled={busy} onClick={() => setDeleting(false)}>
            Keep it
          </button>
        </div>
      )}
      {history && (
        <ol class="task-history" aria-label={`History of ${task.title}`}>
          {history.length === 0 && <li class="muted">No changes recorded.</li>}
          {history.map((e, i) => (
            <li key={i}>
              <span>
                {e.from_status ? STATUS_TEXT[e.from_status] : "New"} → {STATUS_TEXT[e.to_status]}
              </span>
              {e.note && <span class="task-history-note">{e.note}</span>}
              <time class="muted" dateTime={e.at}>
                {new Date(e.at).toLocaleString()}
              </time>
            </li>
          ))}
        </ol>
      )}
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
    </article>
  );
}

/** What a finished task left: the first lines of its last answer and the files its run wrote. */
function TaskOutcome({ sessionId, finishedAt }: { sessionId: string; finishedAt: string | null }) {
  const [outcome, setOutcome] = useState<{ summary: string; files: string[] } | null>(null);
  useEffect(() => {
    let live = true;
    bridge.invoke<MessagePage>("list_message_page", { sessionId }).then(
      (page) => live && setOutcome(outcomeOf(page)),
      () => live && setOutcome(null),
    );
    return () => {
      live = false;
    };
  }, [sessionId, finishedAt]);
  if (!outcome || (outcome.summary === "" && outcome.files.length === 0)) return null;
  return (
    <div class="task-outcome">
      {outcome.summary !== "" && (
        <p class="task-summary">
          {codeSpans(outcome.summary).map((span, i) => (span.code ? <code key={i}>{span.text}</code> : span.text))}
        </p>
      )}
      {outcome.files.length > 0 && (
        <ul class="task-files" aria-label="Changed files">
          {outcome.files.map((f) => (
            <li key={f}>
              <code>{f}</code>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** A stored UTC time as the local time of day, HH:MM:SS. */
function clockTime(stored: string): string {
  const at = new Date(stored);
  if (Number.isNaN(at.getTime())) return stored;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

/** The priority typed in a field, when it is a whole number from 0 to 100. */
function priorityOf(text: string): number | null {
  const n = Number(text);
  return text.trim() !== "" && Number.isInteger(n) && n >= 0 && n <= 100 ? n : null;
}

function PriorityInput({ value, onChange, disabled }: { value: string; onChange: (v: string) => void; disabled?: boolean }) {
  return (
    <input
      class="input"
      type="number"
      min={0}
      max={100}
      step={1}
      aria-label="Priority"
      value={value}
      aria-invalid={priorityOf(value) === null}
      disabled={disabled}
      onInput={(e) => onChange((e.target as HTMLInputElement).value)}
    />
  );
}

/** What was typed in a New task form that was closed before it was sent; the next form starts from it. */
interface TaskDraft {
  workspace: string;
  providerId: string | null;
  modelId: string;
  access: AccessMode;
  approval: ApprovalMode | null;
  priority: string;
  prompt: string;
  title: string;
  dependsOn: string[];
  branch: string;
}

const DRAFT_KEY = "taskDraft";

function readDraft(): TaskDraft | null {
  try {
    const kept = JSON.parse(remembered.get(DRAFT_KEY) ?? "null") as TaskDraft | null;
    return kept && typeof kept.prompt === "string" ? kept : null;
  } catch {
    return null;
  }
}

const keepDraft = (draft: TaskDraft | null) => remembered.set(DRAFT_KEY, JSON.stringify(draft));

function NewTaskForm({
  workspaces,
  workspaceId,
  board,
  name,
  onDone,
}: {
  workspaces: Workspace[];
  workspaceId: string | null;
  board: Task[];
  name: (id: string) => string;
  onDone: () => void;
}) {
  // A form closed with text in it comes back as it was left, in the workspace it was meant for.
  const [restored] = useState(() => {
    const kept = readDraft();
    return kept && (workspaceId === null || kept.workspace === workspaceId) && workspaces.some((w) => w.id === kept.workspace) ? kept : null;
  });
  const [workspace, setWorkspace] = useState(restored?.workspace ?? workspaceId ?? workspaces[0]?.id ?? "");
  const [providerId, setProviderId] = useState<string | null>(restored?.providerId ?? null);
  const [modelId, setModelId] = useState(restored?.modelId ?? "");
  const [access, setAccess] = useState<AccessMode>(restored?.access ?? "edit");
  const [approval, setApproval] = useState<ApprovalMode>(restored?.approval ?? UNATTENDED);
  const approvalChosen = useRef(restored?.approval != null);
  const [priority, setPriority] = useState(restored?.priority ?? "50");
  const [prompt, setPrompt] = useState(restored?.prompt ?? "");
  const [title, setTitle] = useState(restored?.title ?? "");
  const [dependsOn, setDependsOn] = useState<string[]>(restored?.dependsOn.filter((id) => board.some((t) => t.id === id)) ?? []);
  const [branch, setBranch] = useState(restored?.branch ?? "");
  // Null while the workspace's branches are unknown (loading, or not a repository): the core checks then.
  const [branches, setBranches] = useState<string[] | null>(null);
  const [noTools, setNoTools] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The approval the workspace's agent works with: that of its latest chat that may edit, so an unattended
  // run does not wait on every step; chosen by hand, it stays.
  useEffect(() => {
    if (!workspace) return;
    let live = true;
    bridge.invoke<ChatSession[]>("list_sessions", { workspaceId: workspace }).then(
      (chats) => live && !approvalChosen.current && setApproval(workspaceApproval(chats)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [workspace]);
  useEffect(() => {
    setBranches(null);
    if (!workspace) return;
    let live = true;
    bridge.invoke<BranchInfo[]>("git_branches", { workspaceId: workspace }).then(
      (list) => live && setBranches(list.map((b) => b.name)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [workspace]);
  const wanted = priorityOf(priority);
  const submit = async (draft: boolean) => {
    const input: TaskInput = {
      workspace_id: workspace,
      title,
      prompt,
      provider_id: providerId ?? "",
      model_id: modelId,
      access,
      approval,
      priority: wanted ?? 0,
      depends_on: dependsOn,
      draft,
      branch: branch.trim() === "" ? null : branch.trim(),
    };
    setBusy(true);
    try {
      await bridge.invoke<Task>("create_task", { input });
      setError(null);
      // Sent, the draft it came from is done with; a draft kept for another workspace stays.
      if (restored) keepDraft(null);
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const toggle = (id: string, on: boolean) => setDependsOn((list) => (on ? [...list, id] : list.filter((d) => d !== id)));
  const wantedBranch = branch.trim();
  const unknownBranch = wantedBranch !== "" && branches !== null && !branches.includes(wantedBranch);
  const ready = workspace !== "" && providerId !== null && modelId !== "" && wanted !== null && !unknownBranch;
  // Closing the form throws nothing typed away: what it holds is kept for the next New task.
  const close = () => {
    const typed = prompt.trim() !== "" || title.trim() !== "" || branch.trim() !== "";
    if (typed) keepDraft({ workspace, providerId, modelId, access, approval: approvalChosen.current ? approval : null, priority, prompt, title, dependsOn, branch });
    else if (restored) keepDraft(null);
    onDone();
  };
  const startOver = () => {
    keepDraft(null);
    setPrompt("");
    setTitle("");
    setBranch("");
    setDependsOn([]);
  };
  const typedNow = prompt !== "" || title !== "" || branch !== "";
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => form.current?.querySelector<HTMLElement>("select, input, textarea")?.focus(), []);
  return (
    <form
      ref={form}
      class="task-new"
      aria-label="New task"
      onSubmit={(e) => (e.preventDefault(), submit(false))}
      onKeyDown={(e) => e.key === "Escape" && !e.defaultPrevented && close()}
    >
      <h2 class="section-title">New task</h2>
      {restored && typedNow && (
        <p class="hint task-draft-note" role="note">
          This is the task you were writing when the form was closed.{" "}
          <button type="button" class="link" onClick={startOver}>
            Start over
          </button>
        </p>
      )}
      <div class="task-new-fields">
        <label class="chat-field">
          <span>Workspace</span>
          <select class="input" aria-label="Workspace" value={workspace} onChange={(e) => setWorkspace((e.target as HTMLSelectElement).value)}>
            {workspace === "" && <option value="">Choose a workspace…</option>}
            {workspaces.map((w) => (
              <option key={w.id} value={w.id}>
                {w.name}
              </option>
            ))}
          </select>
        </label>
        <ModelPicker
          providerId={providerId}
          modelId={modelId}
          onPick={(p, m, model) => {
            setProviderId(p);
            setModelId(m);
            setNoTools(model?.capabilities.tools === "no" ? m : null);
          }}
        />
        <Choice label="Access" value={access} options={TASK_ACCESS} onChange={setAccess} />
        {noTools !== null && (
          <p class="field-error task-new-wide" role="alert">
            The server reports that {noTools} cannot call tools, and a task works through them: pick a model that can.
          </p>
        )}
        <Choice label="Approval" value={approval} options={APPROVAL} onChange={(a) => ((approvalChosen.current = true), setApproval(a))} />
        <p class="hint task-new-wide task-unattended" role="note" aria-live="polite">
          {unattendedLine(access, approval)}
        </p>
        <label class="chat-field">
          <span>Priority (0–100)</span>
          <PriorityInput value={priority} onChange={setPriority} />
        </label>
        <label class="chat-field">
          <span>Branch (optional)</span>
          <SuggestInput
            id="task-branch"
            label="Branch"
            options={branches ?? []}
            placeholder="Runs on the current branch"
            aria-describedby="task-branch-hint"
            aria-invalid={unknownBranch}
            value={branch}
            onChange={setBranch}
          />
          {unknownBranch ? (
            <span id="task-branch-hint" class="field-error" role="alert">
              The workspace has no branch named {wantedBranch}: pick one of its branches.
            </span>
          ) : (
            <span id="task-branch-hint" class="hint">
              The task switches to an existing branch of the workspace before it starts.
            </span>
          )}
        </label>
        <label class="chat-field task-new-wide">
          <span>Title (optional)</span>
          <input
            class="input"
            aria-label="Title"
            placeholder="Left blank, the prompt's first line becomes the title"
            value={title}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
          />
        </label>
        <label class="chat-field task-new-wide">
          <span>Prompt</span>
          <textarea
            class="input task-prompt"
            aria-label="Prompt"
            rows={5}
            placeholder="What should the task do?"
            value={prompt}
            onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
          />
        </label>
        {board.length > 0 && (
          <fieldset class="task-new-wide task-deps-pick">
            <legend>Depends on</legend>
            {board.map((t) => (
              <label key={t.id} class="task-dep-option">
                <input type="checkbox" checked={dependsOn.includes(t.id)} onChange={(e) => toggle(t.id, (e.target as HTMLInputElement).checked)} />
                <span>{t.title}</span>
                <span class="muted">
                  {name(t.workspace_id)} · {STATUS_TEXT[t.status]}
                </span>
              </label>
            ))}
          </fieldset>
        )}
      </div>
      {error && (
        <div class="field-error" role="alert">
          {error}
        </div>
      )}
      <div class="actions task-new-actions">
        <button type="submit" class="button primary" disabled={busy || !ready}>
          Queue
        </button>
        <button type="button" class="button" disabled={busy || !ready} onClick={() => submit(true)}>
          Save as draft
        </button>
        <button type="button" class="button" onClick={close}>
          Cancel
        </button>
      </div>
    </form>
  );
}
