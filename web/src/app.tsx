import { Component, type ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "./bridge";
import { bridge, useConnection, useEvents, useResync } from "./core";
import { reportPageError } from "./errors";
import { href, parseRoute, useRoute, type Route } from "./route";
import type { AppInfo, AppSettings, Theme, Workspace } from "./types";
import { CrashNotice, CrashReportsView } from "./views/crash_reports";
import { GitView } from "./views/git";
import { ProvidersView } from "./views/providers";
import { HomeView, OpenFolder, WorkspaceView, reopenWorkspace } from "./views/workspace";
import { SettingsView } from "./views/settings";

export function App() {
  const route = useRoute();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [theme, setTheme] = useState<Theme>("system");
  const workspaces = useWorkspaces();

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

  return (
    <div class="frame">
      <Sidebar route={route} workspaces={workspaces} />
      <main class="main">
        <ErrorBoundary key={href(route)}>
          <Page route={route} workspaces={workspaces} />
        </ErrorBoundary>
      </main>
      <StatusBar info={info} />
      <CrashNotice />
    </div>
  );
}

function Page({ route, workspaces }: { route: Route; workspaces: Workspaces }) {
  switch (route.page) {
    case "settings":
      return <SettingsView />;
    case "crash-reports":
      return <CrashReportsView />;
    case "providers":
      return <ProvidersView />;
    case "workspace": {
      const ws = known(workspaces, route.id);
      return ws ? <WorkspaceView workspace={ws} /> : <HomeView />;
    }
    case "git": {
      const ws = known(workspaces, route.id);
      return ws ? <GitView workspace={ws} /> : <HomeView />;
    }
    default:
      return <HomeView />;
  }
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
  const reload = () => {
    bridge.invoke<Workspace[]>("open_workspaces").then(setOpen, () => {});
    bridge.invoke<Workspace[]>("list_workspaces").then(setRecent, () => {});
  };
  useResync(reload);
  useEvents(["workspace_opened", "workspace_updated", "workspace_closed", "workspace_removed"], (e) => {
    reload();
    // A workspace closed or removed elsewhere (another window, remote access) leaves its page.
    const route = parseRoute(location.hash);
    if ((e.type === "workspace_closed" || e.type === "workspace_removed") && route.page === "workspace" && route.id === e.id)
      location.hash = href({ page: "home" });
  });
  const openIds = new Set(open.map((w) => w.id));
  return { open, recent: recent.filter((w) => !openIds.has(w.id)) };
}

function Sidebar({ route, workspaces }: { route: Route; workspaces: Workspaces }) {
  const [error, setError] = useState<string | null>(null);
  const run = (work: Promise<unknown>) => work.then(() => setError(null), (e) => setError(errorText(e)));
  const close = (w: Workspace) => run(bridge.invoke("close_workspace", { id: w.id }));
  const remove = (w: Workspace) => {
    if (window.confirm(`Remove ${w.name} from Tavlen? Its chats and tasks are deleted; the folder stays.`))
      run(bridge.invoke("remove_workspace", { id: w.id }));
  };
  return (
    <nav class="sidebar" aria-label="Workspaces">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true" />
        Tavlen
      </div>
      <div class="side-heading">Workspaces</div>
      <ul class="side-list" aria-label="Open workspaces">
        {workspaces.open.map((w) => (
          <li key={w.id} class="side-row">
            <a
              class={route.page === "workspace" && route.id === w.id ? "side-item active" : "side-item"}
              href={href({ page: "workspace", id: w.id })}
              title={w.root_path}
            >
              <span class="side-name">{w.name}</span>
              {w.is_git_repo && w.git_enabled && <span class="tag">git</span>}
            </a>
            <button class="side-action" title={`Close ${w.name}`} aria-label={`Close ${w.name}`} onClick={() => close(w)}>
              ×
            </button>
          </li>
        ))}
        {workspaces.open.length === 0 && <li class="side-empty">No workspace open</li>}
      </ul>
      <OpenFolder compact />
      {workspaces.recent.length > 0 && (
        <>
          <div class="side-heading side-gap">Recent</div>
          <ul class="side-list" aria-label="Recent workspaces">
            {workspaces.recent.map((w) => (
              <li key={w.id} class="side-row">
                <button class="side-item recent" title={w.root_path} onClick={() => run(reopenWorkspace(w.id))}>
                  <span class="side-name">{w.name}</span>
                </button>
                <button class="side-action" title={`Remove ${w.name}`} aria-label={`Remove ${w.name}`} onClick={() => remove(w)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {error && <div class="field-error side-error" role="alert">{error}</div>}
      <div class="side-spacer" />
      <a class={route.page === "providers" ? "side-item active" : "side-item"} href={href({ page: "providers" })}>
        Model servers
      </a>
      <a class={route.page === "crash-reports" ? "side-item active" : "side-item"} href={href({ page: "crash-reports" })}>
        Crash reports
      </a>
      <a class={route.page === "settings" ? "side-item active" : "side-item"} href={href({ page: "settings" })}>
        Settings
      </a>
    </nav>
  );
}

function StatusBar({ info }: { info: AppInfo | null }) {
  const connection = useConnection();
  return (
    <footer class="status" data-connection={connection}>
      <span class={`dot ${connection}`} aria-hidden="true" />
      <span>{connection === "connected" ? "Connected" : connection === "connecting" ? "Connecting…" : "Disconnected"}</span>
      {info && (
        <>
          <span class="status-sep" />
          <span>Tavlen {info.version}</span>
          <span class="status-sep" />
          <span>schema {info.schema_version}</span>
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
