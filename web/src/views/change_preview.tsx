import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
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
}: {
  workspaceId: string;
  changes: FileChange[];
  onApplied: () => void;
  onCancel: () => void;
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
      setError(errorText(e));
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

/** Editing one file's text as a change set of one file, then reviewing it. */
export function FileEditor({
  workspaceId,
  file,
  onDone,
}: {
  workspaceId: string;
  file: FileContent;
  onDone: () => void;
}) {
  const [text, setText] = useState(file.text ?? "");
  const [review, setReview] = useState<FileChange[] | null>(null);
  if (review)
    return <ChangePreview workspaceId={workspaceId} changes={review} onApplied={onDone} onCancel={() => setReview(null)} />;
  const change = (): FileChange[] => [
    { path: file.path, expected_hash: file.hash, new_content: text, byte_order_mark: file.bom },
  ];
  return (
    <div class="viewer">
      <div class="viewer-head">
        <code class="viewer-path">{file.path}</code>
        <div class="actions">
          <button class="button" onClick={onDone}>
            Cancel
          </button>
          <button class="button primary" onClick={() => setReview(change())} disabled={text === file.text}>
            Review changes
          </button>
        </div>
      </div>
      <textarea
        class="input editor-text"
        aria-label="New text"
        spellcheck={false}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
    </div>
  );
}
