// Wraps a button that is disabled while the project's program runs, and says why on hover or focus.

import type { ReactNode } from "react";
import { OffReason } from "../OffReason";

export function RunningTooltip({ running, children }: { running: boolean; children: ReactNode }) {
  return <OffReason reason={running ? "กำลังรันโปรแกรม" : null}>{children}</OffReason>;
}
