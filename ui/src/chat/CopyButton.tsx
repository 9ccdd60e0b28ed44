// A copy button with its own state: copying, copied (for 1.8 s) or failed, told in a polite live
// region. A new text puts it back to idle.

import { useEffect, useState } from "react";
import { copyText } from "./copyText";

type CopyState = "idle" | "copying" | "copied" | "error";

export function CopyButton({ text, label, buttonText = "COPY" }: { text: string; label: string; buttonText?: string }) {
  const [state, setState] = useState<CopyState>("idle");

  useEffect(() => setState("idle"), [text]);
  useEffect(() => {
    if (state !== "copied") return;
    const timer = setTimeout(() => setState("idle"), 1800);
    return () => clearTimeout(timer);
  }, [state]);

  const copy = async () => {
    setState("copying");
    try {
      await copyText(text);
      setState("copied");
    } catch {
      setState("error");
    }
  };

  return (
    <span className="copy-button">
      <button
        type="button"
        aria-label={buttonText === "COPY" ? `COPY ข้อความจาก ${label}` : `${buttonText} ${label}`}
        disabled={text === "" || state === "copying"}
        onClick={() => void copy()}
      >
        {buttonText}
      </button>
      <span className="copy-state" aria-live="polite">
        {state === "copied" ? "คัดลอกแล้ว" : state === "error" ? "คัดลอกไม่สำเร็จ ลองอีกครั้ง" : ""}
      </span>
    </span>
  );
}
