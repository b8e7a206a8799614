// Hash routes keep every page of the frame addressable without the server knowing them.
import { useEffect, useState } from "preact/hooks";

export type Route =
  | { page: "home" }
  | { page: "workspace"; id: string }
  | { page: "git"; id: string }
  | { page: "chats"; id: string; chat: string | null }
  | { page: "settings"; field?: string }
  | { page: "providers" }
  | { page: "discovery" }
  | { page: "skills" }
  | { page: "team" }
  | { page: "tasks"; id: string | null }
  | { page: "crash-reports" };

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
      return { page: "tasks", id: parts[1] ? decodeURIComponent(parts[1]) : null };
    case "workspace":
      if (!parts[1]) return { page: "home" };
      if (parts[2] === "git") return { page: "git", id: decodeURIComponent(parts[1]) };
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
    case "chats":
      return `#/workspace/${encodeURIComponent(route.id)}/chats${route.chat ? `/${encodeURIComponent(route.chat)}` : ""}`;
    case "tasks":
      return route.id ? `#/tasks/${encodeURIComponent(route.id)}` : "#/tasks";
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
