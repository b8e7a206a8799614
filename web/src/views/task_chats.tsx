// A task runs as a chat of its own; in the chat list and at the top of such a chat, the task it belongs
// to is named, with a way back to its card on the board.
import { useState } from "preact/hooks";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type { Task } from "../types";

/** The tasks of a workspace that have a chat, by the chat's id, kept current by the task events. */
export function useTaskChats(workspaceId: string): Map<string, Task> {
  const [tasks, setTasks] = useState<Map<string, Task>>(new Map());
  const reload = () =>
    bridge.invoke<Task[]>("list_tasks").then(
      (list) => setTasks(new Map(list.filter((t) => t.workspace_id === workspaceId && t.session_id !== null).map((t) => [t.session_id as string, t]))),
      // Without the board the chats are still listed, only not marked.
      () => {},
    );
  useResync(reload);
  useEvents(["task_updated", "task_deleted"], reload);
  return tasks;
}

export const taskRoute = (task: Task) => href({ page: "tasks", id: task.workspace_id, task: task.id });

/** The mark of a task's chat in the chat list. */
export function TaskMark() {
  return <span class="tag chat-item-task">Task</span>;
}

/** Under a task's chat's header: which task it is, as a link to the task's card. */
export function TaskLink({ task }: { task: Task }) {
  return (
    <div class="chat-task-bar muted">
      This chat is the run of a task.{" "}
      <a class="chat-task-link" href={taskRoute(task)} title="Show this task's card on the board">
        Task: {task.title}
      </a>
    </div>
  );
}
