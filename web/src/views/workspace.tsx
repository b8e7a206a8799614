import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, refreshViews, remembered } from "../core";
import { RefreshIcon } from "../icons";
import { href } from "../route";
import type { FileContent, Workspace } from "../types";
import { FileEditor } from "./change_preview";
import { ConfirmDialog, FloatingError } from "./dialog";
import { FileTree } from "./file_tree";
import { FileViewer } from "./file_viewer";
import { GettingStarted } from "./getting_started";
import { SearchPanel } from "./search_panel";
import { BusyMark, useBusyWorkspaces } from "./tasks";
import { Splitter } from "./splitter";
import { TeamStrip } from "./team_strip";
import { returnTo, WorkspaceNav } from "./workspace_nav";

const go = (ws: Workspace | null) => {
  location.hash = href(ws ? { page: "workspace", id: ws.id } : { page: "home" });
};

/** After a workspace left the window, shows another open one, or the home page when none is left. */
export async function leaveWorkspace(id: string): Promise<void> {
  let open: Workspace[] = [];
  try {
    open = await bridge.invoke<Workspace[]>("open_workspaces");
  } catch {
    // The home page is still a sound place to land.
  }
  go(open.find((w) => w.id !== id) ?? null);
}

export function HomeView() {
  return (
    <div class="page narrow">
      <GettingStarted />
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

/** Asks before a workspace is removed, saying how that differs from closing it. */
export function RemoveDialog({ workspace, onRemove, onClose }: { workspace: Workspace; onRemove: () => void; onClose: () => void }) {
  return (
    <ConfirmDialog title={`Remove ${workspace.name} from Tavlen?`} action="Remove" onConfirm={onRemove} onClose={onClose}>
      <p>
        Remove deletes this workspace's chats and tasks from Tavlen and takes it off the lists. The folder{" "}
        <code>{workspace.root_path}</code> and its files stay as they are.
      </p>
      <p class="muted">Close only takes it out of the open workspaces; its chats and tasks are kept for when you open it again.</p>
    </ConfirmDialog>
  );
}

type Pane =
  | { kind: "file"; path: string; line: number | null; notice?: string }
  | { kind: "edit"; file: FileContent }
  | null;

// A request to show the search box, made before the workspace page was there to take it.
let searchWanted = false;
const SEARCH_EVENT = "tavlen:search";

/** Shows the open workspace's search with its box focused. */
export function openSearch() {
  searchWanted = true;
  window.dispatchEvent(new Event(SEARCH_EVENT));
}

export function WorkspaceView({ workspace }: { workspace: Workspace }) {
  const [side, setSide] = useState<"files" | "search">("files");
  const [pane, setPane] = useState<Pane>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const [filesWidth, setFilesWidth] = useState(() => Number(remembered.get("filesWidth")) || 280);
  const searchBox = useRef<HTMLInputElement>(null);
  const id = workspace.id;

  useEffect(() => {
    const show = () => {
      if (!searchWanted) return;
      searchWanted = false;
      setSide("search");
      // The panel is drawn on the next frame; then its box can take the focus.
      requestAnimationFrame(() => searchBox.current?.focus());
    };
    show();
    window.addEventListener(SEARCH_EVENT, show);
    return () => window.removeEventListener(SEARCH_EVENT, show);
  }, []);

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const close = () => act(async () => (await bridge.invoke("close_workspace", { id }), await leaveWorkspace(id)));
  const remove = () => act(async () => (await bridge.invoke("remove_workspace", { id }), await leaveWorkspace(id)));
  const reveal = () => act(() => bridge.invoke("reveal_path", { workspaceId: id, path: "" }));
  const busy = useBusyWorkspaces([id]);
  const open = (path: string, line: number | null = null) => setPane({ kind: "file", path, line });

  return (
    <div class="workspace" key={id}>
      <header class="ws-head">
        <div class="ws-title">
          <h1 class="page-title">
            {workspace.name}
            {busy.has(workspace.id) && <BusyMark />}
          </h1>
          <code class="muted ws-root" title={workspace.root_path}>
            {workspace.root_path}
          </code>
        </div>
        <div class="actions">
          <button class="button icon-button" onClick={refreshViews} title="Read the files again (F5)" aria-label="Refresh">
            <RefreshIcon />
          </button>
          <WorkspaceNav workspace={workspace} current="files" />
          {bridge.inWindow && (
            <button class="button" onClick={reveal}>
              Show in file manager
            </button>
          )}
          <button class="button" onClick={close} title="Take it out of the open workspaces; its chats and tasks stay">
            Close
          </button>
          <button class="button danger" onClick={() => setRemoving(true)}>
            Remove
          </button>
        </div>
        <FloatingError text={error} onDismiss={() => setError(null)} />
      </header>
      <TeamStrip workspaceId={id} />
      <div class="ws-body" style={{ gridTemplateColumns: `${filesWidth}px 1fr` }}>
        <aside class="ws-side" aria-label="Files and search">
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
            <SearchPanel workspaceId={id} onOpen={open} inputRef={searchBox} />
          </div>
        </aside>
        <Splitter label="Width of the file list" width={filesWidth} min={180} max={640} onChange={setFilesWidth} onDone={(w) => remembered.set("filesWidth", String(w))} />
        <section class="ws-main">
          {pane === null && <p class="muted ws-hint">Pick a file on the left to read it.</p>}
          {pane?.kind === "file" && (
            <FileViewer
              workspaceId={id}
              path={pane.path}
              line={pane.line}
              notice={pane.notice ?? null}
              onEdit={(file) => setPane({ kind: "edit", file })}
            />
          )}
          {pane?.kind === "edit" && (
            <FileEditor
              workspaceId={id}
              file={pane.file}
              onDone={(applied) => setPane({ kind: "file", path: pane.file.path, line: null, notice: applied ? "Your changes were saved." : undefined })}
            />
          )}
        </section>
      </div>
      {removing && <RemoveDialog workspace={workspace} onRemove={remove} onClose={() => setRemoving(false)} />}
    </div>
  );
}

/** Opens (or adds) the workspace of a typed folder path. */
export function OpenFolder() {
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
    <form class="open-folder" onSubmit={submit}>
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

/** Reopens a workspace from the recent list (its folder is checked again), at its last chat. */
export async function reopenWorkspace(id: string): Promise<void> {
  const ws = await bridge.invoke<Workspace>("open_workspace", { id });
  location.hash = href(returnTo(ws.id));
}
