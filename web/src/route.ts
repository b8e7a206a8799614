// Hash routes keep every page of the frame addressable without the server knowing them.
import { useEffect, useState } from "preact/hooks";

export type Route =
  | { page: "home" }
  | { page: "workspace"; id: string }
  | { page: "settings" }
  | { page: "crash-reports" };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/");
  switch (parts[0]) {
    case "settings":
      return { page: "settings" };
    case "crash-reports":
      return { page: "crash-reports" };
    case "workspace":
      return parts[1] ? { page: "workspace", id: decodeURIComponent(parts[1]) } : { page: "home" };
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
