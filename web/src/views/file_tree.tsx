import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents, useRefresh } from "../core";
import { ChevronIcon, FileIcon } from "../icons";
import type { FolderEntry } from "../types";

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

type Listing = { entries: FolderEntry[] } | { error: string };

/** The workspace's folders, each read with list_dir when it is first opened. Folders
 *  already read are read again when files change in the workspace. */
export function FileTree({
  workspaceId,
  selected,
  onOpen,
}: {
  workspaceId: string;
  selected: string | null;
  onOpen: (path: string) => void;
}) {
  const [listings, setListings] = useState<Record<string, Listing>>({});
  const [expanded, setExpanded] = useState<Set<string>>(new Set([""]));

  const read = (path: string) =>
    bridge.invoke<FolderEntry[]>("list_dir", { workspaceId, path }).then(
      (entries) => setListings((all) => ({ ...all, [path]: { entries } })),
      (e) => setListings((all) => ({ ...all, [path]: { error: errorText(e) } })),
    );

  useEffect(() => {
    setListings({});
    setExpanded(new Set([""]));
    read("");
  }, [workspaceId]);
  useEvents(["files_changed"], (e) => {
    if (e.workspace_id !== workspaceId) return;
    for (const path of expanded) read(path);
  });
  // Only the folders on show are read again; a closed one is read when it is opened next.
  useRefresh(() => {
    for (const path of expanded) read(path);
  });

  const toggle = (path: string) => {
    const next = new Set(expanded);
    if (next.has(path)) {
      next.delete(path);
    } else {
      next.add(path);
      if (!(path in listings)) read(path);
    }
    setExpanded(next);
  };

  const renderFolder = (path: string, depth: number) => {
    const listing = listings[path];
    if (!listing) return <li class="tree-note" style={{ paddingLeft: indent(depth) }}>Loading…</li>;
    if ("error" in listing)
      return (
        <li class="tree-note field-error" role="alert" style={{ paddingLeft: indent(depth) }}>
          {listing.error}
        </li>
      );
    if (listing.entries.length === 0)
      return <li class="tree-note muted" style={{ paddingLeft: indent(depth) }}>Empty folder</li>;
    return listing.entries.map((entry) => {
      const open = entry.is_dir && expanded.has(entry.path);
      return (
        <li key={entry.path}>
          <button
            class={entry.path === selected ? "tree-item active" : "tree-item"}
            style={{ paddingLeft: indent(depth) }}
            data-path={entry.path}
            data-dir={entry.is_dir ? "" : undefined}
            aria-expanded={entry.is_dir ? open : undefined}
            title={entry.protected ? `${entry.path}: may hold secrets; its content is not shown` : entry.path}
            onClick={() => (entry.is_dir ? toggle(entry.path) : onOpen(entry.path))}
          >
            <span class="tree-icon">{entry.is_dir ? <ChevronIcon open={open} /> : <FileIcon />}</span>
            <span class="tree-name">{entry.name}</span>
            {entry.protected && <span class="tag protected">secret</span>}
          </button>
          {open && <ul class="tree">{renderFolder(entry.path, depth + 1)}</ul>}
        </li>
      );
    });
  };

  // Arrow keys move through the rows on show, Right opens a folder, Left closes it or goes to
  // its folder, Home and End jump to the ends; Enter opens, as a button does.
  const onKeyDown = (ev: KeyboardEvent) => {
    const root = ev.currentTarget as HTMLElement;
    const rows = [...root.querySelectorAll<HTMLButtonElement>(".tree-item")];
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    if (rows.length === 0) return;
    const row = at >= 0 ? rows[at] : null;
    const path = row?.dataset.path ?? "";
    const isDir = row?.dataset.dir !== undefined;
    let target: HTMLButtonElement | undefined;
    switch (ev.key) {
      case "ArrowDown":
        target = rows[Math.min(rows.length - 1, at + 1)];
        break;
      case "ArrowUp":
        target = rows[Math.max(0, at - 1)];
        break;
      case "Home":
        target = rows[0];
        break;
      case "End":
        target = rows[rows.length - 1];
        break;
      case "ArrowRight":
        if (row && isDir) {
          if (!expanded.has(path)) toggle(path);
          else target = rows[at + 1];
        }
        break;
      case "ArrowLeft":
        if (row && isDir && expanded.has(path)) toggle(path);
        else if (row && path.includes("/")) target = rows.find((r) => r.dataset.path === path.slice(0, path.lastIndexOf("/")));
        break;
      default:
        return;
    }
    ev.preventDefault();
    target?.focus();
  };

  return (
    <ul class="tree root" aria-label="Files" onKeyDown={onKeyDown}>
      {renderFolder("", 0)}
    </ul>
  );
}

const indent = (depth: number) => `${8 + depth * 14}px`;
