import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useEvents } from "../core";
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
            aria-expanded={entry.is_dir ? open : undefined}
            title={entry.protected ? `${entry.path}: may hold secrets; its content is not shown` : entry.path}
            onClick={() => (entry.is_dir ? toggle(entry.path) : onOpen(entry.path))}
          >
            <span class={entry.is_dir ? (open ? "tree-icon folder open" : "tree-icon folder") : "tree-icon file"} aria-hidden="true" />
            <span class="tree-name">{entry.name}</span>
            {entry.protected && <span class="tag protected">secret</span>}
          </button>
          {open && <ul class="tree">{renderFolder(entry.path, depth + 1)}</ul>}
        </li>
      );
    });
  };

  return (
    <ul class="tree root" aria-label="Files">
      {renderFolder("", 0)}
    </ul>
  );
}

const indent = (depth: number) => `${8 + depth * 14}px`;
