// The controls beside the terminal: a line typed for the running program's standard input, opening
// the running web page, and clearing the output. Each acts on the run under way when it was used and
// shows its answer only while the panel is still mounted (and, for input, still on that run).

import { invoke } from "../bridge";
import { errorMessage } from "../errors/errorMessage";
import type { PanelState } from "./panelState";

// The native side takes one line of at most 8,192 UTF-8 bytes per call.
const kInputLimitBytes = 8192;
export const kOpeningPreview = "กำลังเปิดหน้าเว็บในเบราว์เซอร์…";
export const kOpenPreviewFailed = "เปิดหน้าเว็บในเบราว์เซอร์ไม่สำเร็จ · สาเหตุอยู่ในบรรทัดแจ้งเตือนด้านล่าง";
export const kInputTooLong = "Input เกิน 8192 UTF-8 bytes ต่อบรรทัด — ยังไม่ส่งให้โปรแกรม";

// What the terminal's controls read and set of the panel's state.
export type TerminalActionsInputs = Pick<
  PanelState,
  | "mounted"
  | "activeRunRef"
  | "failureText"
  | "terminal"
  | "setError"
  | "setPreview"
  | "setFixErrorText"
  | "setAdvisory"
  | "projectId"
>;

export function terminalActions(s: TerminalActionsInputs) {
  const { mounted, activeRunRef, failureText, terminal } = s;
  const { setError, setPreview, setFixErrorText, setAdvisory, projectId } = s;

  /** One line typed into the panel for the running program's standard input. */
  const sendInput = async (line: string): Promise<boolean> => {
    const runId = activeRunRef.current;
    const id = projectId();
    if (!runId || !id) return false;
    if (new TextEncoder().encode(line).length > kInputLimitBytes) {
      setError(kInputTooLong);
      return false;
    }
    try {
      await invoke("runtime_input", { runId, projectId: id, text: line });
      if (mounted.current && activeRunRef.current === runId) terminal.writeStream("stdin", `${line}\n`);
      return true;
    } catch (failure) {
      if (mounted.current) setError(errorMessage(failure));
      return false;
    }
  };

  // Every press is seen: the line of an earlier failure goes while the page is being opened, and a
  // failure this time is told again with its own reason, never left as it stood.
  const openPreview = async () => {
    const runId = activeRunRef.current;
    const id = projectId();
    if (!runId || !id) return;
    setError("");
    setPreview((box) => (box ? { ...box, message: kOpeningPreview } : box));
    try {
      await invoke("open_runtime_preview", { runId, projectId: id });
      if (!mounted.current) return;
      setError("");
      setPreview((box) => (box ? { ...box, message: "เปิดหน้าเว็บแล้ว" } : box));
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorMessage(failure));
      setPreview((box) => (box ? { ...box, message: kOpenPreviewFailed } : box));
    }
  };

  // Clearing after a run also forgets its failure: the fix-error button has nothing left to send.
  const clearOutput = () => {
    terminal.reset();
    terminal.flush();
    if (!activeRunRef.current) {
      failureText.current = "";
      setFixErrorText("");
      setAdvisory("");
    }
  };

  return { sendInput, openPreview, clearOutput };
}
