import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useRefresh } from "../core";
import { createCodeView, type CodeView } from "../editor";
import type { FileContent } from "../types";
import { sameFile } from "./change_preview";
import { FloatingError } from "./dialog";
import { formatSize } from "./file_tree";

/** Why a file's text is not shown, or null when it is. */
export function withheldReason(file: FileContent): string | null {
  if (file.protected) return "This file may hold secrets, so its content is not shown.";
  if (file.too_large) return `This file is too large to show (${formatSize(file.size)}).`;
  if (file.binary) return "This file is not text.";
  return null;
}

/** One workspace file, read-only, with the line a search result pointed at marked. */
export function FileViewer({
  workspaceId,
  path,
  line,
  notice,
  onEdit,
}: {
  workspaceId: string;
  path: string;
  line: number | null;
  /** A confirmation of what just happened to the file (an edit applied). */
  notice: string | null;
  onEdit: (file: FileContent) => void;
}) {
  const [file, setFile] = useState<FileContent | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const code = useRef<CodeView | null>(null);

  const load = () =>
    bridge.invoke<FileContent>("read_file", { workspaceId, path }).then(
      (f) => {
        setFile(f);
        setError(null);
      },
      (e) => {
        setFile(null);
        setError(errorText(e));
      },
    );
  useEffect(() => {
    setFile(null);
    setError(null);
    setRevealError(null);
    load();
  }, [workspaceId, path]);
  useEvents(["files_changed"], (e) => {
    if (e.workspace_id === workspaceId && (e.paths as string[]).some((p) => sameFile(p, path))) load();
  });
  useRefresh(load);

  const text = file && withheldReason(file) === null ? file.text : null;
  useEffect(() => {
    if (text === null || !host.current) return;
    if (!code.current) code.current = createCodeView(host.current);
    code.current.show(path, text);
    code.current.goToLine(line);
  }, [text, path, line]);
  useEffect(() => () => code.current?.destroy(), []);

  const reveal = () =>
    bridge.invoke("reveal_path", { workspaceId, path }).then(
      () => setRevealError(null),
      (e) => setRevealError(errorText(e)),
    );

  const withheld = file ? withheldReason(file) : null;
  return (
    <div class="viewer" data-path={path}>
      <div class="viewer-head">
        <code class="viewer-path">{path}</code>
        {file && <span class="muted">{formatSize(file.size)}</span>}
        {notice && (
          <span class="saved" role="status">
            {notice}
          </span>
        )}
        <div class="actions">
          {bridge.inWindow && (
            <button class="button" onClick={reveal}>
              Show in folder
            </button>
          )}
          {file && text !== null && (
            <button class="button" onClick={() => onEdit(file)}>
              Edit
            </button>
          )}
        </div>
      </div>
      <FloatingError text={revealError} onDismiss={() => setRevealError(null)} />
      {error && <div class="field-error" role="alert">{error}</div>}
      {withheld && <p class="muted withheld">{withheld}</p>}
      {!file && !error && <p class="muted">Loading…</p>}
      <div class="code" ref={host} hidden={text === null} />
    </div>
  );
}
