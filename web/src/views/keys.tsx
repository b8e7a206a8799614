// The window's keyboard shortcuts in one list, shown by the help overlay (? or F1), so what the keys do
// is written once and the overlay never tells of a key that does something else.
import { useEffect, useRef } from "preact/hooks";
import { Dialog } from "./dialog";

export const SHORTCUTS: { group: string; keys: [string, string][] }[] = [
  {
    group: "Everywhere",
    keys: [
      ["?  or  F1", "Show this list of keys"],
      ["F5", "Read the views again"],
      ["Ctrl+F", "Find in the open file"],
      ["Ctrl+Shift+F", "Search the workspace"],
      ["Ctrl+,", "Open Settings"],
      ["Ctrl+=  Ctrl+-  Ctrl+0", "Zoom in, out, back to normal"],
      ["Tab  Shift+Tab", "Move between controls; Enter or Space uses one"],
    ],
  },
  {
    group: "In a chat",
    keys: [
      ["Enter  Shift+Enter", "Send the message; a new line"],
      ["Escape", "Stop the reply that is streaming"],
      ["Ctrl+C", "In the message box with nothing selected: stop the reply"],
      ["Alt+A", "Approve the action waiting for you"],
      ["Alt+D", "Decline the action waiting for you"],
      ["Alt+N", "Start a new chat"],
      ["Alt+↑  Alt+↓", "Open the chat above or below in the list"],
    ],
  },
];

/** Whether a key press is meant for a field the user is typing in, not for a shortcut. */
export function typing(ev: KeyboardEvent): boolean {
  const target = ev.target as HTMLElement | null;
  if (!target) return false;
  return target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName);
}

/** Calls `onKey` for every key pressed in the page that nothing before it took; the latest `onKey`
 *  is used, so it may read the caller's current state. */
export function useKeys(onKey: (ev: KeyboardEvent) => boolean) {
  const latest = useRef(onKey);
  latest.current = onKey;
  useEffect(() => {
    const listener = (ev: KeyboardEvent) => {
      if (!ev.defaultPrevented && latest.current(ev)) ev.preventDefault();
    };
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, []);
}

export function KeysHelp({ onClose }: { onClose: () => void }) {
  return (
    <Dialog
      title="Keyboard shortcuts"
      onClose={onClose}
      actions={
        <button class="button" onClick={onClose} data-autofocus>
          Close
        </button>
      }
    >
      <div class="keys-help">
        {SHORTCUTS.map((g) => (
          <section key={g.group} aria-label={g.group}>
            <h3 class="section-title">{g.group}</h3>
            <dl class="keys-list">
              {g.keys.map(([keys, what]) => (
                <div key={keys} class="keys-row">
                  <dt>
                    <kbd>{keys}</kbd>
                  </dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
