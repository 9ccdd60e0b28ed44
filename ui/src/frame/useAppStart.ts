// The frame's start: the program's facts from `app_info`, then the self-test they choose, if any.

import { useEffect, useRef } from "react";
import { getAppInfo, type AppInfo } from "../bridge";
import { errorMessage } from "../errors/errorMessage";
import { runChosenSelfTest } from "../selfTest/smokeCheck";

export function useAppStart(onInfo: (info: AppInfo) => void, onError: (text: string) => void) {
  // A self-test runs once per start of the program, even if the frame's effects run twice.
  const selfTestStarted = useRef(false);
  const latest = useRef({ onInfo, onError });
  latest.current = { onInfo, onError };
  useEffect(() => {
    let live = true;
    getAppInfo()
      .then(async (info) => {
        if (!live) return;
        latest.current.onInfo(info);
        if (selfTestStarted.current) return;
        selfTestStarted.current = true;
        await runChosenSelfTest(info);
      })
      .catch((failure) => live && latest.current.onError(errorMessage(failure)));
    return () => {
      live = false;
    };
  }, []);
}
