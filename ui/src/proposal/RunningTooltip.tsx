// Wraps a button that is disabled while the project's program runs, and says why on hover or focus.
// A disabled button receives no pointer events, so the wrapper listens in its place.

import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const kTooltipWidth = 190;

function placeOf(span: HTMLElement): { left: number; top: number } {
  const rect = span.getBoundingClientRect();
  const left = Math.max(8, Math.min(rect.left, window.innerWidth - kTooltipWidth));
  const top = rect.bottom + 40 <= window.innerHeight ? rect.bottom + 7 : rect.top - 37;
  return { left, top };
}

export function RunningTooltip({ running, children }: { running: boolean; children: ReactNode }) {
  const span = useRef<HTMLSpanElement>(null);
  const engaged = useRef({ hovered: false, focused: false });
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const id = useId();

  const show = useCallback(() => {
    if (running && span.current) setPlace(placeOf(span.current));
  }, [running]);

  useEffect(() => {
    if (!running) {
      setPlace(null);
      return;
    }
    const follow = () => {
      const { hovered, focused } = engaged.current;
      if ((hovered || focused) && span.current) setPlace(placeOf(span.current));
      else setPlace(null);
    };
    window.addEventListener("scroll", follow, true);
    window.addEventListener("resize", follow);
    return () => {
      window.removeEventListener("scroll", follow, true);
      window.removeEventListener("resize", follow);
    };
  }, [running]);

  const host = span.current?.closest<HTMLElement>('[role="dialog"], dialog') ?? document.body;
  return (
    <span
      ref={span}
      className="disabled-action"
      tabIndex={running ? 0 : undefined}
      aria-describedby={running && place ? id : undefined}
      onPointerEnter={() => {
        engaged.current.hovered = true;
        show();
      }}
      onPointerLeave={() => {
        engaged.current.hovered = false;
        setPlace(null);
      }}
      onFocus={() => {
        engaged.current.focused = true;
        show();
      }}
      onBlur={() => {
        engaged.current.focused = false;
        setPlace(null);
      }}
    >
      {children}
      {running &&
        place &&
        createPortal(
          <span id={id} className="running-tooltip" role="tooltip" style={{ left: place.left, top: place.top }}>
            กำลังรันโปรแกรม
          </span>,
          host,
        )}
    </span>
  );
}
