// The page's single bridge instance and small hooks over it for the views.
import { useEffect, useRef, useState } from "preact/hooks";
import { browserEnv, createBridge, type AppEvent, type ConnectionState } from "./bridge";

export const bridge = createBridge(browserEnv());

/** Calls `listener` for every event of the given types while the component is mounted. */
export function useEvents(types: string[], listener: (event: AppEvent) => void) {
  const latest = useRef(listener);
  latest.current = listener;
  const key = types.join(",");
  useEffect(
    () =>
      bridge.subscribe((event) => {
        if (types.includes(event.type)) latest.current(event);
      }),
    [key],
  );
}

/** Calls `reload` now and again after every resync. */
export function useResync(reload: () => void) {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    latest.current();
    return bridge.onResync(() => latest.current());
  }, []);
}

export function useConnection(): ConnectionState {
  const [state, setState] = useState(bridge.connection());
  useEffect(() => bridge.onConnection(setState), []);
  return state;
}

const refreshListeners = new Set<() => void>();

/** Reads the shown views again, as the Refresh button and F5 ask. */
export function refreshViews() {
  for (const l of [...refreshListeners]) l();
}

/** Calls `refresh` when the window gets the focus back and on every Refresh: what changed
 *  outside while the user was elsewhere shows up without leaving the view. */
export function useRefresh(refresh: () => void) {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    const run = () => latest.current();
    refreshListeners.add(run);
    window.addEventListener("focus", run);
    return () => {
      refreshListeners.delete(run);
      window.removeEventListener("focus", run);
    };
  }, []);
}

/** The page's own small memory (pane widths, zoom, the last workspace), kept in local storage.
 *  A browser that refuses storage just forgets. */
export const remembered = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(`tavlen.${key}`);
    } catch {
      return null;
    }
  },
  set(key: string, value: string) {
    try {
      window.localStorage.setItem(`tavlen.${key}`, value);
    } catch {
      // Nothing to keep it in.
    }
  },
};
