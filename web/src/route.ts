// Hash routes keep every page of the frame addressable without the server knowing them.
import { useEffect, useState } from "preact/hooks";

export type Route =
  | { page: "home" }
  | { page: "workspace"; id: string }
  | { page: "git"; id: string }
  | { page: "workspace-github"; id: string }
  | { page: "chats"; id: string; chat: string | null }
  | { page: "settings"; field?: string }
  | { page: "providers" }
  | { page: "discovery" }
  | { page: "skills" }
  | { page: "team" }
  | { page: "tasks"; id: string | null; task?: string }
  | { page: "crash-reports" }
  | { page: "github"; repo: string | null; view: RepoView };

/** What a repository shows: its issues (one of them opened) or its pull requests. */
export type RepoView = { tab: "issues"; issue: number | null } | { tab: "pulls" };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/");
  switch (parts[0]) {
    case "settings":
      return parts[1] ? { page: "settings", field: decodeURIComponent(parts[1]) } : { page: "settings" };
    case "crash-reports":
      return { page: "crash-reports" };
    case "providers":
      return { page: "providers" };
    case "discovery":
      return { page: "discovery" };
    case "skills":
      return { page: "skills" };
    case "team":
      return { page: "team" };
    case "tasks":
      // #/tasks[/WORKSPACE[/TASK]]: a task's card is shown on its workspace's board.
      if (parts[1] && parts[2]) return { page: "tasks", id: decodeURIComponent(parts[1]), task: decodeURIComponent(parts[2]) };
      return { page: "tasks", id: parts[1] ? decodeURIComponent(parts[1]) : null };
    case "github": {
      // #/github/OWNER/NAME[/pulls | /issues/N]
      if (!parts[1] || !parts[2]) return { page: "github", repo: null, view: { tab: "issues", issue: null } };
      const repo = `${decodeURIComponent(parts[1])}/${decodeURIComponent(parts[2])}`;
      if (parts[3] === "pulls") return { page: "github", repo, view: { tab: "pulls" } };
      const issue = parts[3] === "issues" && /^\d+$/.test(parts[4] ?? "") ? Number(parts[4]) : null;
      return { page: "github", repo, view: { tab: "issues", issue } };
    }
    case "workspace":
      if (!parts[1]) return { page: "home" };
      if (parts[2] === "git") return { page: "git", id: decodeURIComponent(parts[1]) };
      if (parts[2] === "github") return { page: "workspace-github", id: decodeURIComponent(parts[1]) };
      if (parts[2] === "chats") return { page: "chats", id: decodeURIComponent(parts[1]), chat: parts[3] ? decodeURIComponent(parts[3]) : null };
      return { page: "workspace", id: decodeURIComponent(parts[1]) };
    default:
      return { page: "home" };
  }
}

export function href(route: Route): string {
  switch (route.page) {
    case "home":
      return "#/";
    case "workspace":
      return `#/workspace/${encodeURIComponent(route.id)}`;
    case "git":
      return `#/workspace/${encodeURIComponent(route.id)}/git`;
    case "workspace-github":
      return `#/workspace/${encodeURIComponent(route.id)}/github`;
    case "chats":
      return `#/workspace/${encodeURIComponent(route.id)}/chats${route.chat ? `/${encodeURIComponent(route.chat)}` : ""}`;
    case "tasks":
      if (route.id && route.task) return `#/tasks/${encodeURIComponent(route.id)}/${encodeURIComponent(route.task)}`;
      return route.id ? `#/tasks/${encodeURIComponent(route.id)}` : "#/tasks";
    case "github": {
      if (!route.repo) return "#/github";
      const [owner, name] = route.repo.split("/");
      const base = `#/github/${encodeURIComponent(owner)}/${encodeURIComponent(name)}`;
      if (route.view.tab === "pulls") return `${base}/pulls`;
      return route.view.issue === null ? base : `${base}/issues/${route.view.issue}`;
    }
    case "settings":
      return route.field ? `#/settings/${encodeURIComponent(route.field)}` : "#/settings";
    default:
      return `#/${route.page}`;
  }
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const onChange = () => setRoute(parseRoute(location.hash));
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  return route;
}
