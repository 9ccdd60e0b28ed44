import { describe, expect, it } from "vitest";
import type { ApiStatus } from "../connection/api";
import { readyStatus } from "../test/apiStatus";
import { autoEffortLine, currentModel, effortValue, fitSelection, readyModels } from "./generation";

function status(profile: string, effort: string, ready: string[]): ApiStatus {
  return readyStatus({ settings: { origin: "https://k.example", profile, effort } }, ready);
}

const openai = status("chatgpt", "medium", ["openai"]);
const resolution = {
  authority: "SERVER_AUTO_EFFORT",
  provider: "openai",
  model: "gpt-5.6-luna",
  resolved_effort: "high",
  recommended_effort: "medium",
  policy_reason: "FIX_ERROR_MINIMUM_MID",
  reason: "งานแก้ error",
};

describe("autoEffortLine", () => {
  it.each([
    {
      name: "after a repair turn with a confirmed effort",
      session: { effortMode: "manual" as const, effortResolution: null, actualEffort: "low" },
      repair: true,
      line: "Fix Error → light · ใช้ Model/Effort ที่ยืนยันสำหรับรอบซ่อม",
    },
    {
      name: "with the service's resolution and a policy phrase",
      session: { effortMode: "auto" as const, effortResolution: resolution, actualEffort: null },
      repair: false,
      line: "Auto → high · AI เสนอ medium · Kovra กำหนดขั้นต่ำ mid สำหรับงานแก้ · งานแก้ error",
    },
    {
      name: "when the AI gave no usable advice",
      session: {
        effortMode: "auto" as const,
        effortResolution: { ...resolution, recommended_effort: "unavailable" },
        actualEffort: "medium",
      },
      repair: false,
      line: "Auto → mid · AI ไม่ส่งคำแนะนำที่ใช้ได้ · Kovra ใช้ค่าเริ่มต้นตามงาน",
    },
    {
      name: "with an unknown policy",
      session: { effortMode: "auto" as const, effortResolution: { ...resolution, policy_reason: "OTHER" }, actualEffort: null },
      repair: false,
      line: "Auto → high · AI เสนอ medium · งานแก้ error",
    },
    {
      name: "before any classification",
      session: { effortMode: "auto" as const, effortResolution: null, actualEffort: null },
      repair: false,
      line: "Auto · Server Kovra จะเลือก Effort หลังจำแนกเจตนา",
    },
  ])("$name", ({ session, repair, line }) => {
    expect(autoEffortLine(session, openai, repair)).toBe(line);
  });
});

it("shows the resolved effort in Auto mode only for the model in use", () => {
  const session = { effortMode: "auto" as const, effortResolution: resolution, actualEffort: null };
  expect(effortValue(true, session, openai)).toBe("high");
  expect(effortValue(false, session, openai)).toBe("medium");
  expect(effortValue(true, { ...session, effortResolution: { ...resolution, model: "gpt-6-astra" } }, openai)).toBe("medium");
});

it("offers as ready only the models whose provider key is usable", () => {
  expect(readyModels(openai).every((profile) => profile.provider === "openai")).toBe(true);
  expect(currentModel(openai)?.id).toBe("chatgpt");
  expect(currentModel(status("claude", "high", ["openai"]))).toBeNull();
});

describe("fitSelection", () => {
  const ready = readyModels(status("chatgpt", "medium", ["openai", "zai_general"]));
  const current = ready.find((profile) => profile.id === "chatgpt")!;
  const remembered = { profile: "zai", effort: "max", automatic: true, confirmed: true };

  it("keeps a remembered model that is still ready, with its effort", () => {
    expect(fitSelection(remembered, ready, current, false)).toEqual(remembered);
  });

  it("falls back to the current model and its high effort when the remembered one has no key", () => {
    const gone = { ...remembered, profile: "claude", effort: "low" };
    expect(fitSelection(gone, ready, current, false)).toMatchObject({ profile: "chatgpt", effort: "high" });
    // Switching Auto Fix Error keeps the remembered effort whenever the model offers it.
    expect(fitSelection(gone, ready, current, true)).toMatchObject({ profile: "chatgpt", effort: "low" });
  });

  it("takes the first ready model without a current one, and nothing without any", () => {
    expect(fitSelection({ ...remembered, profile: "" }, ready, null, false).profile).toBe(ready[0].id);
    expect(fitSelection(remembered, [], null, false)).toMatchObject({ profile: "", effort: "" });
  });
});
