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
