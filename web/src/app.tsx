import { Component, type ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "./bridge";
import { bridge, refreshViews, remembered, useConnection, useEvents, useResync } from "./core";
import { openSearchInCode } from "./editor";
import { reportPageError } from "./errors";
import { CloseIcon, MenuIcon } from "./icons";
import { href, parseRoute, useRoute, type Route } from "./route";
import type { AppInfo, AppSettings, Theme, Workspace } from "./types";
import { ChatsView } from "./views/chat";
import { CrashNotice, CrashReportsView } from "./views/crash_reports";
import { DiscoveryView } from "./views/discovery";
import { GitView } from "./views/git";
import { GitHubView } from "./views/github";
import { WorkspaceGitHubView } from "./views/workspace_github";
import { ProvidersView } from "./views/providers";
import { HomeView, RemoveDialog, WorkspaceView, leaveWorkspace, openSearch, reopenWorkspace } from "./views/workspace";
import { SettingsView } from "./views/settings";
import { SkillsView } from "./views/skills";
import { TasksView } from "./views/tasks";
import { TeamView } from "./views/team";
import { Splitter } from "./views/splitter";
import { returnTo, useRecentChats } from "./views/workspace_nav";
import { KeysHelp, typing, useKeys } from "./views/keys";
import { restoreZoom, stepZoom } from "./zoom";

export function App() {
  const route = useRoute();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [theme, setTheme] = useState<Theme>("system");
  const workspaces = useWorkspaces();
  const [sideWidth, setSideWidth] = useState(() => Number(remembered.get("sidebarWidth")) || 232);
  useShortcuts(route);
  const [help, setHelp] = useState(false);
  useKeys((ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey || help) return false;
    if (ev.key === "F1" || (ev.key === "?" && !typing(ev))) return (setHelp(true), true);
    return false;
  });
  useEffect(restoreZoom, []);
  useEffect(() => {
    const id = workspaceOf(route);
    if (id) remembered.set("lastWorkspace", id);
  }, [route]);

  useResync(() => {
    bridge.invoke<AppInfo>("app_info").then(setInfo, () => {});
    bridge.invoke<AppSettings>("get_settings").then((s) => setTheme(s.theme), () => {});
  });
  useEvents(["settings_changed"], (e) => setTheme((e.settings as AppSettings).theme));
  useEffect(() => {
    const media = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = () => {
      document.documentElement.dataset.theme = theme === "system" ? (media.matches ? "dark" : "light") : theme;
    };
    apply();
    media.addEventListener("change", apply);
    return () => media.removeEventListener("change", apply);
  }, [theme]);

  // Links leave the page through the bridge: the window opens them outside, a remote
  // browser in a new tab without opener.
  useEffect(() => {
    const onClick = (ev: MouseEvent) => {
      const a = (ev.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!a || a.getAttribute("href")!.startsWith("#")) return;
      ev.preventDefault();
      bridge.openLink(a.href);
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, []);

  const phone = useMedia("(max-width: 699px)");
  const folded = useMedia("(max-width: 999px)") && !phone;
  const [menuOpen, setMenuOpen] = useState(false);
  // Choosing a place in the folded sidebar takes the user there and folds it again.
  useEffect(() => setMenuOpen(false), [href(route), phone, folded]);
  const menuButton = (
    <button class="menu-button" aria-label="Menu" aria-controls="side-menu" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
      <MenuIcon />
    </button>
  );
  const menu = menuOpen && (
    <>
      <div class="menu-backdrop" onClick={() => setMenuOpen(false)} />
      <Sidebar route={route} workspaces={workspaces} onEscape={() => setMenuOpen(false)} />
    </>
  );

  const body = (
    <>
      <main class="main">
        <ErrorBoundary key={href(route)}>
          <Page route={route} workspaces={workspaces} />
        </ErrorBoundary>
      </main>
      <StatusBar info={info} />
      <CrashNotice />
      {help && <KeysHelp onClose={() => setHelp(false)} />}
    </>
  );

  if (phone) {
    return (
      <div class="frame phone">
        <header class="topbar">
          {menuButton}
          <span class="brand-mark" aria-hidden="true" />
          <span class="topbar-title">Tavlen</span>
        </header>
        {menu}
        {body}
      </div>
    );
  }

  // Below 1000 px the sidebar folds into a narrow rail, so the views keep the width.
  if (folded) {
    return (
      <div class="frame folded">
        <div class="rail">{menuButton}</div>
        {menu}
        {body}
      </div>
    );
  }

  return (
    <div class="frame" style={{ gridTemplateColumns: `${sideWidth}px 1fr` }}>
      <Sidebar route={route} workspaces={workspaces} />
      <Splitter label="Width of the sidebar" width={sideWidth} min={180} max={420} onChange={setSideWidth} onDone={(w) => remembered.set("sidebarWidth", String(w))} />
      {body}
    </div>
  );
}

/** Whether the media query holds now; below 700 px of width (a phone, or a narrow browser window)
 *  the sidebar folds behind a menu bar, below 1000 px into a rail. */
function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const media = window.matchMedia(query);
    const apply = () => setMatches(media.matches);
    apply();
    media.addEventListener("change", apply);
    return () => media.removeEventListener("change", apply);
  }, [query]);
  return matches;
}

/** The window's keys: F5 reads the views again, Ctrl+F finds in the open file, Ctrl+Shift+F
 *  searches the workspace, Ctrl+, opens Settings, and Ctrl+= / Ctrl+- / Ctrl+0 zoom. */
function useShortcuts(route: Route) {
  const current = useRef(route);
  current.current = route;
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (ev.defaultPrevented) return;
      const ctrl = ev.ctrlKey || ev.metaKey;
      const key = ev.key.toLowerCase();
      let handled = true;
      if (ev.key === "F5" && !ctrl) refreshViews();
      else if (!ctrl || ev.altKey) handled = false;
      else if (key === "f" && ev.shiftKey) {
        const r = current.current;
        if (r.page === "git" || r.page === "chats") location.hash = href({ page: "workspace", id: r.id });
        if (r.page === "git" || r.page === "chats" || r.page === "workspace") openSearch();
        else handled = false;
      } else if (key === "f") handled = openSearchInCode();
      else if (key === ",") location.hash = href({ page: "settings" });
      else if (key === "=" || key === "+" || ev.code === "NumpadAdd") stepZoom(1);
      else if (key === "-" || ev.code === "NumpadSubtract") stepZoom(-1);
      else if (key === "0" || ev.code === "Numpad0") stepZoom(0);
      else handled = false;
      if (handled) ev.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

function Page({ route, workspaces }: { route: Route; workspaces: Workspaces }) {
  switch (route.page) {
    case "settings":
      return <SettingsView focus={route.field} />;
    case "crash-reports":
      return <CrashReportsView />;
    case "providers":
      return <ProvidersView />;
    case "discovery":
      return <DiscoveryView />;
    case "skills":
      return <SkillsView />;
    case "team":
      return <TeamView />;
    case "github":
      return <GitHubView repo={route.repo} view={route.view} />;
    case "tasks":
      return <TasksView workspaceId={route.id} taskId={route.task ?? null} workspaces={[...workspaces.open, ...workspaces.recent]} />;
    case "workspace": {
      const ws = known(workspaces, route.id);
      return ws ? <WorkspaceView workspace={ws} /> : <HomeView />;
    }
    case "git": {
      const ws = known(workspaces, route.id);
      return ws ? <GitView workspace={ws} /> : <HomeView />;
    }
    case "workspace-github": {
      const ws = known(workspaces, route.id);
      return ws ? <WorkspaceGitHubView workspace={ws} /> : <HomeView />;
    }
    case "chats": {
      const ws = known(workspaces, route.id);
      return ws ? <ChatsView workspace={ws} chatId={route.chat} /> : <HomeView />;
    }
    default:
      return <HomeView />;
  }
}

/** The workspace whose view a route shows, or null for the pages of the whole program. */
function workspaceOf(route: Route): string | null {
  if (route.page === "workspace" || route.page === "git" || route.page === "chats" || route.page === "workspace-github") return route.id;
  return route.page === "tasks" ? route.id : null;
}

const known = (workspaces: Workspaces, id: string) =>
  workspaces.open.find((w) => w.id === id) ?? workspaces.recent.find((w) => w.id === id);

interface Workspaces {
  /** The workspaces open in the window, in the order they were opened. */
  open: Workspace[];
  /** The recently opened ones that are not open now, newest first. */
  recent: Workspace[];
}

/** The open and recent workspaces, kept current by the workspace events. */
function useWorkspaces(): Workspaces {
  const [open, setOpen] = useState<Workspace[]>([]);
  const [recent, setRecent] = useState<Workspace[]>([]);
  const started = useRef(false);
  // Events come in bursts and each reads both lists again; answers may arrive in any order, so only
  // the newest read is shown, both lists together, and an older answer never brings back a
  // workspace that was closed or removed since.
  const reads = useRef(0);
  const reload = () => {
    const round = ++reads.current;
    Promise.allSettled([bridge.invoke<Workspace[]>("open_workspaces"), bridge.invoke<Workspace[]>("list_workspaces")]).then(([list, all]) => {
      if (round !== reads.current) return;
      if (all.status === "fulfilled") setRecent(all.value);
      if (list.status !== "fulfilled") return;
      setOpen(list.value);
      if (!started.current) {
        started.current = true;
        selectAtStart(list.value);
      }
    });
  };
  useResync(reload);
  useEvents(["workspace_opened", "workspace_updated", "workspace_closed", "workspace_removed"], (e) => {
    reload();
    // A workspace closed or removed elsewhere (another window, remote access) leaves its pages.
    const route = parseRoute(location.hash);
    if ((e.type === "workspace_closed" || e.type === "workspace_removed") && (route.page === "workspace" || route.page === "git" || route.page === "workspace-github" || route.page === "chats") && route.id === e.id)
      leaveWorkspace(e.id as string);
  });
  const openIds = new Set(open.map((w) => w.id));
  return { open, recent: recent.filter((w) => !openIds.has(w.id)) };
}

/** The window starting with workspaces reopened shows the one used last, at its last chat, not the
 *  empty page. */
function selectAtStart(open: Workspace[]) {
  if (!bridge.inWindow || open.length === 0 || parseRoute(location.hash).page !== "home") return;
  const last = remembered.get("lastWorkspace");
  const newest = [...open].sort((a, b) => (a.last_opened_at < b.last_opened_at ? 1 : -1))[0];
  const chosen = open.find((w) => w.id === last) ?? newest;
  location.hash = href(returnTo(chosen.id));
}

function Sidebar({ route, workspaces, onEscape }: { route: Route; workspaces: Workspaces; onEscape?: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Workspace | null>(null);
  const run = (work: Promise<unknown>) => work.then(() => setError(null), (e) => setError(errorText(e)));
  const close = (w: Workspace) => run(bridge.invoke("close_workspace", { id: w.id }));
  const remove = (w: Workspace) => run(bridge.invoke("remove_workspace", { id: w.id }));
  const current = workspaceOf(route);
  const chats = useRecentChats(current && workspaces.open.some((w) => w.id === current) ? current : null, 5, href(route));
  return (
    <nav
      class="sidebar"
      id="side-menu"
      aria-label="Workspaces"
      onKeyDown={onEscape && ((ev) => ev.key === "Escape" && onEscape())}
    >
      <div class="brand">
        <span class="brand-mark" aria-hidden="true" />
        Tavlen
      </div>
      <div class="side-heading">Workspaces</div>
      <ul class="side-list" aria-label="Open workspaces">
        {workspaces.open.map((w) => (
          <li key={w.id} class="side-row">
            <a
              class={current === w.id ? "side-item active" : "side-item"}
              href={href(returnTo(w.id))}
              title={w.root_path}
              aria-current={current === w.id && route.page === "chats" && route.chat === null ? "page" : undefined}
            >
              <span class="side-name">{w.name}</span>
              {w.is_git_repo && w.git_enabled && <span class="tag">git</span>}
            </a>
            <button class="side-action" title={`Close ${w.name}`} aria-label={`Close ${w.name}`} onClick={() => close(w)}>
              <CloseIcon />
            </button>
            {current === w.id && chats.length > 0 && (
              <ul class={route.page === "chats" ? "side-chats in-chats" : "side-chats"} aria-label={`Recent chats of ${w.name}`}>
                {chats.map((c) => {
                  const here = route.page === "chats" && route.chat === c.id;
                  return (
                    <li key={c.id}>
                      <a class={here ? "side-chat active" : "side-chat"} href={href({ page: "chats", id: w.id, chat: c.id })} aria-current={here ? "page" : undefined} title={c.title}>
                        {c.title}
                      </a>
                    </li>
                  );
                })}
              </ul>
            )}
          </li>
        ))}
        {workspaces.open.length === 0 && <li class="side-empty">No workspace open</li>}
      </ul>
      {route.page !== "home" && (
        <a class="side-item side-open" href={href({ page: "home" })}>
          Open a folder…
        </a>
      )}
      {workspaces.recent.length > 0 && (
        <>
          <div class="side-heading side-gap">Recent</div>
          <ul class="side-list" aria-label="Recent workspaces">
            {workspaces.recent.map((w) => (
              <li key={w.id} class="side-row">
                <button class="side-item recent" title={w.root_path} onClick={() => run(reopenWorkspace(w.id))}>
                  <span class="side-name">{w.name}</span>
                </button>
                <button class="side-action" title={`Remove ${w.name}`} aria-label={`Remove ${w.name}`} onClick={() => setRemoving(w)}>
                  <CloseIcon />
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {error && <div class="field-error side-error" role="alert">{error}</div>}
      <div class="side-spacer" />
      <a class={route.page === "tasks" ? "side-item active" : "side-item"} href={href({ page: "tasks", id: null })}>
        Tasks
      </a>
      <a class={route.page === "team" ? "side-item active" : "side-item"} href={href({ page: "team" })}>
        Team
      </a>
      <a class={route.page === "github" ? "side-item active" : "side-item"} href={href({ page: "github", repo: null, view: { tab: "issues", issue: null } })}>
        GitHub
      </a>
      <a class={route.page === "providers" ? "side-item active" : "side-item"} href={href({ page: "providers" })}>
        Model servers
      </a>
      <a class={route.page === "discovery" ? "side-item active" : "side-item"} href={href({ page: "discovery" })}>
        Find servers
      </a>
      <a class={route.page === "skills" ? "side-item active" : "side-item"} href={href({ page: "skills" })}>
        Skills
      </a>
      <a class={route.page === "crash-reports" ? "side-item active" : "side-item"} href={href({ page: "crash-reports" })}>
        Crash reports
      </a>
      <a class={route.page === "settings" ? "side-item active" : "side-item"} href={href({ page: "settings" })}>
        Settings
      </a>
      {removing && <RemoveDialog workspace={removing} onRemove={() => remove(removing)} onClose={() => setRemoving(null)} />}
    </nav>
  );
}

function StatusBar({ info }: { info: AppInfo | null }) {
  const connection = useConnection();
  return (
    <footer class="status" data-connection={connection}>
      <span class={`dot ${connection}`} aria-hidden="true" />
      <span>{connection === "connected" ? "Connected" : connection === "connecting" ? "Connecting…" : "Disconnected, retrying…"}</span>
      {info && (
        <>
          <span class="status-sep" />
          <span>Tavlen {info.version}</span>
          <span class="status-sep" />
          <span class="status-path" title={info.data_dir}>
            {info.data_dir}
          </span>
        </>
      )}
    </footer>
  );
}

class ErrorBoundary extends Component<{ children: ComponentChildren }, { error: unknown }> {
  state = { error: null as unknown };
  componentDidCatch(error: unknown) {
    reportPageError("error while drawing a page", error);
    this.setState({ error });
  }
  render() {
    if (this.state.error !== null) {
      return (
        <div class="page">
          <h1 class="page-title">This page hit an error</h1>
          <p class="muted">{errorText(this.state.error)}</p>
          <p class="muted">A report was written; you can read it under Crash reports.</p>
        </div>
      );
    }
    return this.props.children;
  }
}
