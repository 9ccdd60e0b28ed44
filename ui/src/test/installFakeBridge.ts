// Imported first by component tests: the page decides once, when its bridge module loads, whether it
// runs in the desktop, so the fake must be on the global object before that.
import { FakeBridge } from "./fakeBridge";

export const bridge = new FakeBridge();
(globalThis as Record<string, unknown>).__KOVRA_IPC__ = bridge;
