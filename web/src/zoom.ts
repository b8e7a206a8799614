// The interface's zoom, stepped with Ctrl+= / Ctrl+- and reset with Ctrl+0, and kept for the
// next start. Inside the window it is WebKit's own zoom level (text, images and layout scale
// together); a browser over remote access gets the page's CSS zoom.
import { bridge, remembered } from "./core";

export const ZOOM_LEVELS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];

export function currentZoom(): number {
  const level = Number(remembered.get("zoom"));
  return ZOOM_LEVELS.includes(level) ? level : 1;
}

function apply(level: number) {
  document.documentElement.dataset.zoom = String(level);
  if (bridge.inWindow) {
    bridge.invoke("plugin:view|set_zoom", { level }).catch(() => {});
  } else {
    document.documentElement.style.setProperty("zoom", level === 1 ? "" : String(level));
  }
}

/** One step in or out (+1, -1), or back to 100 % (0). */
export function stepZoom(direction: number) {
  const at = ZOOM_LEVELS.indexOf(currentZoom());
  const next = direction === 0 ? 1 : ZOOM_LEVELS[Math.min(ZOOM_LEVELS.length - 1, Math.max(0, at + direction))];
  remembered.set("zoom", String(next));
  apply(next);
}

export function restoreZoom() {
  if (currentZoom() !== 1) apply(currentZoom());
}
