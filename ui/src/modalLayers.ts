// The page's open modal dialogs, the latest on top. A key goes to the top dialog only: one Escape
// closes one dialog, and a dialog under another never answers a key meant for the one above it.
// One window listener serves them all, so the choice of the receiver is made once per key press and
// does not depend on when React removes a dialog that the key has just closed.

import { useEffect, useRef } from "react";

type KeyHandler = (event: KeyboardEvent) => void;

const layers: { current: KeyHandler }[] = [];

function dispatch(event: KeyboardEvent) {
  layers[layers.length - 1]?.current(event);
}

/** Makes the calling dialog the top layer while it is shown; the handler sees the keys pressed while it is on top. */
export function useModalKeys(handler: KeyHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const layer = latest;
    if (layers.length === 0) window.addEventListener("keydown", dispatch);
    layers.push(layer);
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) window.removeEventListener("keydown", dispatch);
    };
  }, []);
}

/** The common case: Escape, and only Escape, closes the top dialog (unless it is busy). */
export function useModalEscape(close: () => void, enabled = true): void {
  useModalKeys((event) => {
    if (event.key !== "Escape" || !enabled) return;
    event.preventDefault();
    close();
  });
}
