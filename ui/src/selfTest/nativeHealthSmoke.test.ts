// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { runNativeHealthSmoke } from "./nativeHealthSmoke";

const kServiceFailure = { status: 502, code: "HTTP_ERROR", message: "Kovra ไม่ตอบ", outcome: "response_received" };

describe("runNativeHealthSmoke", () => {
  it.each([
    ["the scan", { rescan_project: () => Promise.reject("Project Space ไม่พร้อมใช้งาน") }, "ERROR"],
    [
      "the first analysis",
      {
        rescan_project: () => ({ id: "p1", files: [] }),
        api_post: () => Promise.reject(kServiceFailure),
      },
      "HTTP_ERROR",
    ],
  ])("an unexpected failure of %s stops the steps, fails the report and still finishes", async (_, handlers, code) => {
    const bridge = new FakeBridge();
    Object.assign(bridge.handlers, handlers);
    let finished: Record<string, unknown> | undefined;
    bridge.handlers.finish_smoke = (args) => {
      finished = args;
      return null;
    };
    await runNativeHealthSmoke(bridge);
    expect(finished?.checks).toEqual({ exception: false });
    expect((finished?.measurements as Record<string, { code: string }>).error.code).toBe(code);
    // Nothing after the failing step ran.
    expect(bridge.calls.map((call) => call.cmd)).not.toContain("api_stream");
  });

  it("rejects when the report cannot be written", async () => {
    const bridge = new FakeBridge();
    bridge.handlers.rescan_project = () => Promise.reject("Project Space ไม่พร้อมใช้งาน");
    bridge.handlers.finish_smoke = () => Promise.reject("No such file or directory");
    await expect(runNativeHealthSmoke(bridge)).rejects.toBe("No such file or directory");
  });
});
