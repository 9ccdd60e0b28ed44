// Wraps a button that may be off, and while it is says why on hover or focus (and to assistive
// technology, as the button's description). A disabled button receives no pointer events, so the
// wrapper listens in its place.

import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const kTooltipWidth = 320;
const kGap = 7;

type Place = { left: number; top?: number; bottom?: number };

// Under the button where the window has room for a line or two, else above it, growing upwards.
function placeOf(span: HTMLElement): Place {
  const rect = span.getBoundingClientRect();
  const left = Math.max(8, Math.min(rect.left, window.innerWidth - kTooltipWidth));
  if (rect.bottom + 80 <= window.innerHeight) return { left, top: rect.bottom + kGap };
  return { left, bottom: window.innerHeight - rect.top + kGap };
}

export function OffReason({ reason, children }: { reason: string | null; children: ReactNode }) {
  const span = useRef<HTMLSpanElement>(null);
  const engaged = useRef({ hovered: false, focused: false });
  const [place, setPlace] = useState<Place | null>(null);
  const id = useId();

  const show = useCallback(() => {
    if (reason && span.current) setPlace(placeOf(span.current));
  }, [reason]);

  useEffect(() => {
    if (!reason) {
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
  }, [reason]);

  const host = span.current?.closest<HTMLElement>('[role="dialog"], dialog') ?? document.body;
  return (
    <span
      ref={span}
      className="disabled-action"
      tabIndex={reason ? 0 : undefined}
      aria-describedby={reason && place ? id : undefined}
      aria-description={reason ?? undefined}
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
      {reason &&
        place &&
        createPortal(
          <span id={id} className="off-reason" role="tooltip" style={place}>
            {reason}
          </span>,
          host,
        )}
    </span>
  );
}
