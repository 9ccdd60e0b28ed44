// A value kept both as React state (for drawing) and as a ref (for code that resumes after a wait and
// must read the latest value, not the one its closure saw).

import { useCallback, useRef, useState } from "react";

export function useSyncedState<T>(initial: T): [T, (value: T) => void, { current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}
