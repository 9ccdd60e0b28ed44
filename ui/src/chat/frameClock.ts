// The page clock the stream view models paint by: high-resolution time, page visibility, and one
// callback at the next display frame, or after 100 ms when frames are not delivered (a hidden page).

import type { FrameClock } from "./streamTypes";

/** Longest wait for a display frame before painting anyway. */
export const kFrameFallbackMs = 100;

export const frameClock: FrameClock = {
  now: () => performance.now(),
  visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
  schedule(run) {
    let done = false;
    let frame: number | null = null;
    const fire = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
      run();
    };
    const timer = setTimeout(fire, kFrameFallbackMs);
    if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(fire);
    return () => {
      done = true;
      clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  },
};
