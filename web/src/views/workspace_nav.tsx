import { useEffect, useState } from "preact/hooks";
import { bridge, remembered, useEvents, useResync } from "../core";
import { href, type Route } from "../route";
import type { ChatSession, Workspace } from "../types";

export type WorkspacePlace = "chats" | "files" | "git" | "github" | "tasks";

/** The views of one workspace, the same row in each of them, so none is more than one click away. */
export function WorkspaceNav({ workspace, current }: { workspace: Workspace; current: WorkspacePlace }) {
  const id = workspace.id;
  const places: [WorkspacePlace, string, Route][] = [
    ["chats", "Chats", { page: "chats", id, chat: null }],
    ["files", "Files", { page: "workspace", id }],
    ["git", "Git", { page: "git", id }],
    ["github", "GitHub", { page: "workspace-github", id }],
    ["tasks", "Tasks", { page: "tasks", id }],
  ];
  return (
    <nav class="ws-nav actions" aria-label={`Views of ${workspace.name}`}>
      {places.map(([place, label, route]) => (
        <a key={place} class={place === current ? "button active" : "button"} href={href(route)} aria-current={place === current ? "page" : undefined}>
          {label}
        </a>
      ))}
    </nav>
  );
}

const lastChatKey = (workspaceId: string) => `lastChat.${workspaceId}`;

/** Keeps the chat the user opened last in a workspace, to come back to it. */
export function rememberChat(workspaceId: string, chatId: string) {
  remembered.set(lastChatKey(workspaceId), chatId);
}

/** The chat to come back to in a workspace: the one opened last while it still exists, else the most
 *  recent one (the list comes newest first), or none. */
export function lastChat(workspaceId: string, chats: ChatSession[]): string | null {
  const kept = remembered.get(lastChatKey(workspaceId));
  return chats.find((c) => c.id === kept)?.id ?? chats[0]?.id ?? null;
}

/** The route that takes the user back to a workspace: its chats, where the last chat is opened. */
export const returnTo = (workspaceId: string): Route => ({ page: "chats", id: workspaceId, chat: null });

/** A workspace's recent chats, newest first, kept current by the chat events and read again when
 *  `place` (the page shown) changes, which a new or deleted chat does. */
export function useRecentChats(workspaceId: string | null, count: number, place: string): ChatSession[] {
  const [chats, setChats] = useState<ChatSession[]>([]);
  const reload = () => {
    if (!workspaceId) return setChats([]);
    bridge.invoke<ChatSession[]>("list_sessions", { workspaceId }).then(
      (list) => setChats(list.slice(0, count)),
      () => setChats([]),
    );
  };
  useResync(reload);
  useEffect(reload, [workspaceId, place]);
  useEvents(["chat_message_started", "chat_finished"], reload);
  return chats;
}
