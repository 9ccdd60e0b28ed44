import { failureText, invoke, type IpcTransport } from "./bridge";

export type ExitOutcome = { kind: "closing" } | { kind: "stayed" } | { kind: "failed"; message: string };

/**
 * What the page does when the user closes the window. Without unsaved drafts it confirms at once;
 * with unsaved drafts it first lets the native side stop all work (`prepare_app_exit`), then asks
 * the user whether the drafts may be discarded, and confirms only when they agree.
 */
export async function runCloseRequest(
  hasUnsavedDrafts: boolean,
  confirmDiscard: () => Promise<boolean>,
  transport?: IpcTransport,
): Promise<ExitOutcome> {
  try {
    if (hasUnsavedDrafts) {
      await invoke<null>("prepare_app_exit", {}, transport);
      if (!(await confirmDiscard())) return { kind: "stayed" };
    }
    await invoke<null>("confirm_app_exit", {}, transport);
    return { kind: "closing" };
  } catch (error) {
    return { kind: "failed", message: failureText(error) };
  }
}
