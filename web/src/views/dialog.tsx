// The page's own dialogs: drawn in the page with its theme, closed by Escape or a click
// outside, with the keyboard kept inside while open and given back to where it was.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

let lastId = 0;

export function Dialog({
  title,
  children,
  actions,
  onClose,
}: {
  title: string;
  children?: ComponentChildren;
  actions: ComponentChildren;
  onClose: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const id = useRef(`dialog-${++lastId}`).current;
  const close = useRef(onClose);
  close.current = onClose;

  // Before the dialog is painted, so a key pressed as soon as it shows goes to the dialog, never to
  // the control that opened it.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>("button");
    first?.focus();
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        close.current();
      } else if (ev.key === "Tab" && box.current) {
        const stops = [...box.current.querySelectorAll<HTMLElement>("button, input, textarea, select, a[href]")].filter((e) => !e.hasAttribute("disabled"));
        if (stops.length === 0) return;
        const at = stops.indexOf(document.activeElement as HTMLElement);
        const next = ev.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === stops.length - 1 ? 0 : at + 1;
        ev.preventDefault();
        stops[next].focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  return (
    <div class="overlay" onMouseDown={(ev) => ev.target === ev.currentTarget && onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby={id} ref={box}>
        <h2 id={id} class="dialog-title">
          {title}
        </h2>
        {children}
        <div class="dialog-actions">{actions}</div>
      </div>
    </div>
  );
}

/** Asks before something that can't be taken back: Cancel has the focus, the action is marked. */
export function ConfirmDialog({
  title,
  children,
  action,
  onConfirm,
  onClose,
}: {
  title: string;
  children?: ComponentChildren;
  action: string;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Dialog
      title={title}
      onClose={onClose}
      actions={
        <>
          <button type="button" class="button" onClick={onClose} data-autofocus>
            Cancel
          </button>
          <button
            type="button"
            class="button danger"
            onClick={() => {
              onClose();
              onConfirm();
            }}
          >
            {action}
          </button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}

/** A command's failure floating under the controls that caused it, so nothing below moves. */
export function FloatingError({ text, onDismiss }: { text: string | null; onDismiss: () => void }) {
  if (!text) return null;
  return (
    <div class="float-error" role="alert">
      <span>{text}</span>
      <button class="side-action shown" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
