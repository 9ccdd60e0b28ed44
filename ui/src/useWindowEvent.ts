// Subscribes a mounted component to a window event of the native side, in the desktop only. The
// handler and the failure callback are read fresh on every event; a subscription that resolves after
// the component went away is ended at once, so no handler outlives its component.

import { useEffect, useRef } from "react";
import { isDesktop, subscribe } from "./bridge";

export function useWindowEvent<P>(event: string, onEvent: (payload: P) => void, onFailure: (failure: unknown) => void) {
  const latest = useRef({ onEvent, onFailure });
  latest.current = { onEvent, onFailure };
  useEffect(() => {
    if (!isDesktop) return;
    let mounted = true;
    let unsubscribe: (() => void) | null = null;
    subscribe<P>(event, ({ payload }) => {
      if (mounted) latest.current.onEvent(payload);
    })
      .then((stop) => {
        if (mounted) unsubscribe = stop;
        else stop();
      })
      .catch((failure) => mounted && latest.current.onFailure(failure));
    return () => {
      mounted = false;
      unsubscribe?.();
    };
  }, [event]);
}
