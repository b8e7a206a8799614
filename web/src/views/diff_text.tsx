import { useEffect, useRef } from "preact/hooks";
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
