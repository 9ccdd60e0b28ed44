import { useEffect, useState } from "react";
import { failureText, getAppInfo, isDesktop, subscribe, type AppInfo } from "./bridge";
import { runCloseRequest } from "./exitFlow";

export function App() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getAppInfo()
      .then((value) => live && setInfo(value))
      .catch((e) => live && setError(failureText(e)));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!isDesktop) return;
    let unsubscribe: (() => void) | null = null;
    let mounted = true;
    let closing = false;
    subscribe("app-close-requested", async () => {
      if (closing) return;
      closing = true;
      setStatus("กำลังปิดแอป รอให้งานที่ค้างอยู่หยุดก่อน");
      // This page keeps no editor drafts yet, so nothing unsaved can be lost.
      const outcome = await runCloseRequest(false, async () => true);
      closing = false;
      if (outcome.kind === "failed") {
        setStatus(null);
        setError(outcome.message);
      }
    }).then((stop) => {
      if (mounted) unsubscribe = stop;
      else stop();
    });
    return () => {
      mounted = false;
      unsubscribe?.();
    };
  }, []);

  return (
    <main className="app-frame">
      <header className="app-header">
        <h1>{info?.name ?? "Kovra Desktop"}</h1>
        {info && (
          <span className="app-version" data-testid="app-version">
            {info.version} · {info.host}
          </span>
        )}
      </header>
      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
      {status && <p className="notice notice-status">{status}</p>}
    </main>
  );
}
