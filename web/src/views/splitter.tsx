// A handle between two panes that sets the width of the one before it: dragged with the
// pointer, or moved with the arrow keys once focused.
import { useRef } from "preact/hooks";

export function Splitter({
  label,
  width,
  min,
  max,
  onChange,
  onDone,
}: {
  label: string;
  width: number;
  min: number;
  max: number;
  onChange: (width: number) => void;
  onDone: (width: number) => void;
}) {
  const start = useRef<{ x: number; width: number } | null>(null);
  const clamp = (w: number) => Math.round(Math.min(max, Math.max(min, w)));
  const last = useRef(width);
  last.current = width;

  const onPointerDown = (ev: PointerEvent) => {
    ev.preventDefault();
    start.current = { x: ev.clientX, width };
    const target = ev.currentTarget as HTMLElement;
    target.setPointerCapture(ev.pointerId);
  };
  const onPointerMove = (ev: PointerEvent) => {
    if (!start.current) return;
    onChange(clamp(start.current.width + ev.clientX - start.current.x));
  };
  const onPointerUp = () => {
    if (!start.current) return;
    start.current = null;
    onDone(last.current);
  };
  const onKeyDown = (ev: KeyboardEvent) => {
    const step = ev.shiftKey ? 48 : 16;
    const next = ev.key === "ArrowLeft" ? width - step : ev.key === "ArrowRight" ? width + step : null;
    if (next === null) return;
    ev.preventDefault();
    onChange(clamp(next));
    onDone(clamp(next));
  };
  return (
    <div
      class="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      style={{ left: `${width - 3}px` }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onKeyDown={onKeyDown}
    />
  );
}
