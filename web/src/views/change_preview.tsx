import { useEffect, useRef, useState } from "preact/hooks";
import { errorCode, errorText } from "../bridge";
import { bridge, useEvents, useRefresh } from "../core";
import { createCodeEditor, type CodeEditor } from "../editor";
import type { FileChange, FileContent, FileDiff } from "../types";
import { DiffText } from "./diff_text";

/** What a change set would do, file by file, and applying it. The change set is
 *  checked against the hashes its files had when they were read, so a file changed
 *  on disk in between is refused rather than overwritten. */
export function ChangePreview({
  workspaceId,
  changes,
  onApplied,
  onCancel,
  onStale,
}: {
  workspaceId: string;
  changes: FileChange[];
  onApplied: () => void;
  onCancel: () => void;
  /** A file changed on disk since it was read; the editor takes it from there. */
  onStale?: (message: string) => void;
}) {
  const [files, setFiles] = useState<FileDiff[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    bridge.invoke<{ files: FileDiff[] }>("preview_patch", { workspaceId, changes }).then(
      (r) => setFiles(r.files),
      (e) => setError(errorText(e)),
    );
  }, [workspaceId, changes]);

  const apply = async () => {
    setBusy(true);
    try {
      await bridge.invoke<{ hashes: string[] }>("apply_patch", { workspaceId, changes });
      onApplied();
    } catch (e) {
      if (errorCode(e) === "conflict" && onStale) onStale(errorText(e));
      else setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const blocked = files === null || files.some((f) => f.read_only);
  return (
    <div class="preview">
      <div class="viewer-head">
        <strong>Review changes</strong>
        <div class="actions">
          <button class="button" onClick={onCancel}>
            Back
          </button>
          <button class="button primary" onClick={apply} disabled={busy || blocked}>
            Apply
          </button>
        </div>
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      {files === null && !error && <p class="muted">Preparing the preview…</p>}
      {files?.map((f) => (
        <section class="diff-file" key={f.path} data-path={f.path}>
          <header class="diff-head">
            <code>{f.path}</code>
            {f.is_new && <span class="tag">new</span>}
            {f.read_only && <span class="tag protected">read-only</span>}
            <span class="diff-count add">+{f.additions}</span>
            <span class="diff-count del">−{f.deletions}</span>
          </header>
          <DiffText path={f.path} text={f.diff} />
        </section>
      ))}
    </div>
  );
}

/** Editing one file's text as a change set of one file, then reviewing it. The text it was
 *  read with is the base: when the file changes on disk meanwhile, the editor says so and the
 *  user takes the new text ("Reload") or keeps theirs against it ("Keep mine"). */
export function FileEditor({
  workspaceId,
  file,
  onDone,
}: {
  workspaceId: string;
  file: FileContent;
  onDone: (applied: boolean) => void;
}) {
  const [base, setBase] = useState(file);
  const [text, setText] = useState(file.text ?? "");
  const [changed, setChanged] = useState<FileContent | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [review, setReview] = useState<FileChange[] | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<CodeEditor | null>(null);
  const typed = useRef(text);
  typed.current = text;
  const baseHash = useRef(base.hash);
  baseHash.current = base.hash;

  // Reads the file again; a different text on disk becomes the notice, or the new base when
  // nothing was typed yet.
  const check = async (): Promise<boolean> => {
    try {
      const now = await bridge.invoke<FileContent>("read_file", { workspaceId, path: file.path });
      if (now.hash === baseHash.current || now.text === null) {
        setChanged(null);
        return false;
      }
      if (typed.current === (base.text ?? "")) {
        setBase(now);
        editor.current?.replace(now.text);
        setChanged(null);
      } else {
        setChanged(now);
      }
      setError(null);
      return true;
    } catch (e) {
      setError(errorText(e));
      return true;
    }
  };
  useRefresh(check);
  useEvents(["files_changed"], (e) => {
    if (e.workspace_id === workspaceId && (e.paths as string[]).some((p) => sameFile(p, file.path))) check();
  });

  useEffect(() => {
    if (review || !host.current) return;
    editor.current = createCodeEditor(host.current, file.path, typed.current, setText);
    editor.current.focus();
    return () => {
      editor.current?.destroy();
      editor.current = null;
    };
  }, [review]);

  if (review)
    return (
      <ChangePreview
        workspaceId={workspaceId}
        changes={review}
        onApplied={() => onDone(true)}
        onCancel={() => setReview(null)}
        onStale={(message) => {
          setReview(null);
          check().then((found) => found || setError(message));
        }}
      />
    );
  const change = (): FileChange[] => [{ path: file.path, expected_hash: base.hash, new_content: text, byte_order_mark: base.bom }];
  return (
    <div class="viewer editor" data-path={file.path}>
      <div class="viewer-head">
        <code class="viewer-path">{file.path}</code>
        <span class="muted">Editing</span>
        <div class="actions">
          <button class="button" onClick={() => onDone(false)}>
            Cancel
          </button>
          <button class="button primary" onClick={() => setReview(change())} disabled={text === base.text || changed !== null}>
            Review changes
          </button>
        </div>
      </div>
      {changed && (
        <div class="notice warn" role="alert">
          <span>This file changed on disk since you started editing it.</span>
          <div class="actions">
            <button
              class="button"
              onClick={() => {
                setBase(changed);
                editor.current?.replace(changed.text ?? "");
                setChanged(null);
              }}
            >
              Reload
            </button>
            <button
              class="button"
              onClick={() => {
                setBase(changed);
                setChanged(null);
              }}
            >
              Keep mine
            </button>
          </div>
        </div>
      )}
      {error && <div class="field-error notice-line" role="alert">{error}</div>}
      <div class="code" ref={host} />
    </div>
  );
}

// Paths in files_changed are the texts a change named ("./a.txt" for "a.txt").
export function sameFile(changed: string, path: string): boolean {
  const norm = (p: string) => p.split("/").filter((s) => s !== "" && s !== ".").join("/");
  return norm(changed) === norm(path);
}
