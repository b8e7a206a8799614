import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
import { href } from "../route";
import type { FileContent, Workspace } from "../types";
import { FileEditor } from "./change_preview";
import { FileTree } from "./file_tree";
import { FileViewer } from "./file_viewer";
import { SearchPanel } from "./search_panel";

const go = (ws: Workspace | null) => {
  location.hash = href(ws ? { page: "workspace", id: ws.id } : { page: "home" });
};

export function HomeView() {
  return (
    <div class="page narrow">
      <h1 class="page-title">Open a project folder</h1>
      <p class="muted">
        A workspace is a folder you work on with your models.{" "}
        {bridge.inWindow ? "Choose it, or type its path" : "Type its path"} to open it; it stays in the list on the left.
      </p>
      {bridge.inWindow && <PickFolder />}
      <OpenFolder />
    </div>
  );
}

/** The window's folder picker. */
function PickFolder() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const pick = async () => {
    setBusy(true);
    setError(null);
    try {
      go(await bridge.invoke<Workspace>("pick_workspace"));
    } catch (e) {
      // Closing the picker is not a failure worth showing.
      if ((e as { code?: string })?.code !== "cancelled") setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="pick-folder">
      <button class="button primary" onClick={pick} disabled={busy}>
        Choose a folder…
      </button>
      {error && <div class="field-error" role="alert">{error}</div>}
    </div>
  );
}

type Pane = { kind: "file"; path: string; line: number | null } | { kind: "edit"; file: FileContent } | null;

export function WorkspaceView({ workspace }: { workspace: Workspace }) {
  const [side, setSide] = useState<"files" | "search">("files");
  const [pane, setPane] = useState<Pane>(null);
  const [error, setError] = useState<string | null>(null);
  const id = workspace.id;

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const close = () => act(async () => (await bridge.invoke("close_workspace", { id }), go(null)));
  const remove = () => {
    if (!window.confirm(`Remove ${workspace.name} from Tavlen? Its chats and tasks are deleted; the folder stays.`)) return;
    act(async () => (await bridge.invoke("remove_workspace", { id }), go(null)));
  };
  const reveal = () => act(() => bridge.invoke("reveal_path", { workspaceId: id, path: "" }));
  const open = (path: string, line: number | null = null) => setPane({ kind: "file", path, line });

  return (
    <div class="workspace" key={id}>
      <header class="ws-head">
        <div class="ws-title">
          <h1 class="page-title">{workspace.name}</h1>
          <code class="muted ws-root" title={workspace.root_path}>
            {workspace.root_path}
          </code>
        </div>
        <div class="actions">
          <a class="button" href={href({ page: "git", id: workspace.id })}>
            Git
          </a>
          {bridge.inWindow && (
            <button class="button" onClick={reveal}>
              Show in file manager
            </button>
          )}
          <button class="button" onClick={close}>
            Close
          </button>
          <button class="button danger" onClick={remove}>
            Remove
          </button>
        </div>
      </header>
      {error && <div class="field-error ws-error" role="alert">{error}</div>}
      <div class="ws-body">
        <aside class="ws-side">
          <div class="tabs" role="tablist">
            <button role="tab" aria-selected={side === "files"} class={side === "files" ? "tab active" : "tab"} onClick={() => setSide("files")}>
              Files
            </button>
            <button role="tab" aria-selected={side === "search"} class={side === "search" ? "tab active" : "tab"} onClick={() => setSide("search")}>
              Search
            </button>
          </div>
          <div class="ws-side-body" hidden={side !== "files"}>
            <FileTree workspaceId={id} selected={pane?.kind === "file" ? pane.path : null} onOpen={(p) => open(p)} />
          </div>
          <div class="ws-side-body" hidden={side !== "search"}>
            <SearchPanel workspaceId={id} onOpen={open} />
          </div>
        </aside>
        <section class="ws-main">
          {pane === null && <p class="muted ws-hint">Pick a file on the left to read it.</p>}
          {pane?.kind === "file" && (
            <FileViewer workspaceId={id} path={pane.path} line={pane.line} onEdit={(file) => setPane({ kind: "edit", file })} />
          )}
          {pane?.kind === "edit" && (
            <FileEditor workspaceId={id} file={pane.file} onDone={() => open(pane.file.path)} />
          )}
        </section>
      </div>
    </div>
  );
}

/** Opens (or adds) the workspace of a typed folder path. */
export function OpenFolder({ compact = false }: { compact?: boolean }) {
  const [path, setPath] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (ev: Event) => {
    ev.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const ws = await bridge.invoke<Workspace>("open_workspace_path", { path });
      setPath("");
      go(ws);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class={compact ? "open-folder compact" : "open-folder"} onSubmit={submit}>
      <input
        class="input"
        type="text"
        placeholder="~/projects/folder"
        aria-label="Folder path"
        value={path}
        onInput={(e) => setPath((e.target as HTMLInputElement).value)}
      />
      <button class="button" type="submit" disabled={busy}>
        Open
      </button>
      {error && <div class="field-error" role="alert">{error}</div>}
    </form>
  );
}

/** Reopens a workspace from the recent list (its folder is checked again). */
export async function reopenWorkspace(id: string): Promise<void> {
  go(await bridge.invoke<Workspace>("open_workspace", { id }));
}
