import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useResync } from "../core";
import { href } from "../route";
import type { AppSettings, ChatSession, Provider, Workspace } from "../types";
import "./getting_started.css";

/** What a new user has done of the three steps to a first answer. */
interface Progress {
  hidden: boolean;
  server: boolean;
  folder: boolean;
  chat: boolean;
}

const CheckIcon = () => (
  <svg width={14} height={14} viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width={2} aria-hidden="true" class="icon">
    <path d="M3 8.5l3.2 3L13 4.5" />
  </svg>
);

/** The getting-started card of the empty pages: add a model server, open a folder, start a chat, each
 *  ticked once done, until the user hides it (here, or with the setting of the same name). `chatHere`
 *  is where the page's own New chat button is, when it has one. */
export function GettingStarted({ chatHere = false }: { chatHere?: boolean }) {
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const [settings, providers, workspaces] = await Promise.all([
        bridge.invoke<AppSettings>("get_settings"),
        bridge.invoke<Provider[]>("list_providers"),
        bridge.invoke<Workspace[]>("list_workspaces"),
      ]);
      // Chats are listed per workspace (and those of no workspace on their own).
      const chats = await Promise.all(
        [undefined, ...workspaces.map((w) => w.id)].map((workspaceId) => bridge.invoke<ChatSession[]>("list_sessions", workspaceId ? { workspaceId } : {})),
      );
      setProgress({ hidden: settings.onboarding_dismissed, server: providers.length > 0, folder: workspaces.length > 0, chat: chats.some((list) => list.length > 0) });
    } catch {
      // Without its facts the card stays away; the pages around it say what went wrong.
    }
  };
  useResync(load);
  useEvents(["settings_changed", "providers_changed", "workspace_opened", "workspace_removed", "chat_message_started"], load);

  if (!progress || progress.hidden) return null;
  const hide = () =>
    bridge.invoke<AppSettings>("update_settings", { patch: { onboarding_dismissed: true } }).then(
      () => setProgress((p) => p && { ...p, hidden: true }),
      (e) => setError(errorText(e)),
    );
  const steps: [boolean, preact.ComponentChildren][] = [
    [
      progress.server,
      <>
        <a href={href({ page: "providers" })}>Add a model server</a>: one on this computer, your network or your tailnet.
      </>,
    ],
    [progress.folder, <>Open a folder: the project you want to work on.</>],
    [progress.chat, <>Start a chat{chatHere ? " with New chat" : " in the folder's Chats"} and ask the model about the project.</>],
  ];
  return (
    <section class="getting-started" aria-labelledby="getting-started-title">
      <div class="getting-started-head">
        <h2 id="getting-started-title" class="getting-started-title">
          Getting started
        </h2>
        <button type="button" class="button" onClick={hide}>
          Hide
        </button>
      </div>
      <ol class="getting-started-steps">
        {steps.map(([done, text], i) => (
          <li key={i} class={done ? "done" : undefined} data-done={done}>
            <span class="getting-started-mark">{done ? <CheckIcon /> : i + 1}</span>
            <span>
              {text}
              {done && <span class="visually-hidden"> (done)</span>}
            </span>
          </li>
        ))}
      </ol>
      {error && <div class="field-error" role="alert">{error}</div>}
    </section>
  );
}
