// The bottom line: where the page runs, one word on what the frame is doing, and the version.
// It shows the most pressing state only; the full text of a notice stays in the notice bar.

import { isDesktop, type AppInfo } from "../bridge";

// An error notice stands in the notice line at the top of the workspace, over the chat and the editor.
export const kErrorAbove = "มีข้อความแจ้งด้านบน";

// Shown until the native side has told its own version.
const kFallbackStatusVersion = "0.3.4";

export interface StatusBarProps {
  appInfo: AppInfo | null;
  projectBusy: boolean;
  hasError: boolean;
  anyDirty: boolean;
  hasProject: boolean;
}

function statusText({ projectBusy, hasError, anyDirty, hasProject }: StatusBarProps): string {
  if (projectBusy) return "กำลังอ่าน Project Space…";
  if (hasError) return kErrorAbove;
  if (anyDirty) return "มีร่างยังไม่บันทึก";
  if (hasProject) return "Editor พร้อมใช้";
  return "พร้อมเปิดโปรเจกต์";
}

export function StatusBar(props: StatusBarProps) {
  const { appInfo } = props;
  return (
    <footer className="status-bar">
      <span className="status-host">
        <span className={`status-dot${isDesktop ? " desktop" : ""}`} aria-hidden="true" />
        {isDesktop ? `Desktop · ${appInfo?.host ?? ""}` : "Browser preview"}
      </span>
      <span className="status-state">
        <span>{statusText(props)}</span>
        <span className="status-version">v{appInfo?.version ?? kFallbackStatusVersion}</span>
      </span>
    </footer>
  );
}
