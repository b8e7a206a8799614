import { useEffect, useRef, useState } from "preact/hooks";
import { createDiffView, type DiffView } from "../diff_view";

/** A file's unified diff, read-only, in the shared diff view; a note when there is nothing to show. */
export function DiffText({ path, text }: { path: string; text: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<DiffView | null>(null);
  useEffect(() => {
    if (text === "" || !host.current) return;
    if (!view.current) view.current = createDiffView(host.current);
    view.current.show(path, text);
  }, [path, text]);
  useEffect(() => () => view.current?.destroy(), []);
  return (
    <>
      {text === "" && <p class="muted diff-empty">No textual changes.</p>}
      <div class="diff-code" ref={host} hidden={text === ""} />
    </>
  );
}

/** One changed file as a row that opens to its diff: the path, what kind of change, the counts. */
export function DiffFile({
  path,
  text,
  additions,
  deletions,
  isNew = false,
  readOnly = false,
  open,
}: {
  path: string;
  text: string;
  additions: number;
  deletions: number;
  isNew?: boolean;
  readOnly?: boolean;
  open: boolean;
}) {
  // A folded file shows nothing of its diff, so its view (an editor with the file's language loaded
  // and highlighted) is built the first time it is opened; a chat holds many folded diffs.
  const [opened, setOpened] = useState(false);
  return (
    <details class="chat-file" open={open} data-path={path} onToggle={(e) => (e.currentTarget as HTMLDetailsElement).open && setOpened(true)}>
      <summary>
        <code>{path}</code>
        {isNew && <span class="tag">new</span>}
        {readOnly && <span class="tag warn">read-only</span>}
        <span class="chat-counts">
          <span class="add">+{additions}</span> <span class="del">−{deletions}</span>
        </span>
      </summary>
      {(open || opened) && <DiffText path={path} text={text} />}
    </details>
  );
}
