import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge } from "../core";
import { href } from "../route";
import type { Workspace } from "../types";


export function HomeView() {
  return (
    <div class="page narrow">
      <h1 class="page-title">Open a project folder</h1>
      <p class="muted">
        A workspace is a folder you work on with your models. Type its path to open it; it stays in the list on the left.
      </p>
      <OpenFolder />
    </div>
  );
}

export function WorkspaceView({ workspace }: { workspace: Workspace }) {
  const rows: [string, string][] = [
    ["Folder", workspace.root_path],
    ["Trust", workspace.trust_level],
    ["Git", workspace.is_git_repo ? (workspace.git_enabled ? "on" : "off") : "not a repository"],
    ["Added", workspace.created_at],
    ["Last opened", workspace.last_opened_at],
  ];
  return (
    <div class="page">
      <div class="page-head">
        <h1 class="page-title">{workspace.name}</h1>
        <div class="actions">
          <a class="button" href={href({ page: "git", id: workspace.id })}>
            Git
          </a>
        </div>
      </div>
      <dl class="facts">
        {rows.map(([k, v]) => (
          <Fragment key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </Fragment>
        ))}
      </dl>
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
      location.hash = href({ page: "workspace", id: ws.id });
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

