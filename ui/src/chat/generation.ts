// The rules of the Mode / Model / Effort controls and of the model a repair turn uses: which models
// have a usable key, which one is current, what the Effort picker shows, what the automatic-effort
// line says, and how a remembered fix-error choice is fitted to the models that are ready now.

import type { ChatSnapshot } from "./chatTypes";
import type { FixErrorSelection } from "./fixErrorSelection";
import { providerKeyReady, type ApiStatus } from "../connection/api";
import { effortLabel, pickerProfiles, type GenerationProfile } from "../connection/profiles";

/** The picker models whose provider has a usable key. */
export function readyModels(status: ApiStatus | null): GenerationProfile[] {
  return pickerProfiles.filter((profile) => providerKeyReady(status, profile.provider));
}

/** The ready model the stored settings name, or null. */
export function currentModel(status: ApiStatus | null): GenerationProfile | null {
  if (!status) return null;
  return readyModels(status).find((profile) => profile.id === status.settings.profile) ?? null;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

type EffortFacts = Pick<ChatSnapshot, "effortMode" | "effortResolution" | "actualEffort">;

/** Whether the session's automatic-effort record belongs to the model and provider now in use. */
function resolutionMatches(session: EffortFacts, status: ApiStatus | null): boolean {
  const resolution = session.effortResolution;
  if (session.effortMode !== "auto" || !resolution || !status) return false;
  return text(resolution.model) === status.model && text(resolution.provider) === status.provider;
}

/** The value of the Effort picker. */
export function effortValue(autoMode: boolean, session: EffortFacts, status: ApiStatus | null): string {
  if (autoMode && resolutionMatches(session, status)) {
    return session.actualEffort || text(session.effortResolution?.resolved_effort);
  }
  return status?.settings.effort ?? "";
}

const kPolicyPhrases: Record<string, string> = {
  PROVIDER_DEFAULT_EFFORT: "Kovra ใช้ default ของโมเดล · ",
  FIX_ERROR_MINIMUM_MID: "Kovra กำหนดขั้นต่ำ mid สำหรับงานแก้ · ",
  COMPLEXITY_POLICY_BOUND: "Kovra ปรับตามความซับซ้อน · ",
  MODEL_CAPABILITY_MAPPING: "Kovra ปรับตามโมเดล · ",
};

/** The status line of Auto mode. `repairRound` is set after a repair turn sent with a confirmed effort. */
export function autoEffortLine(session: EffortFacts, status: ApiStatus | null, repairRound: boolean): string {
  const provider = status?.provider ?? "";
  if (repairRound && session.effortMode === "manual") {
    const effort = session.actualEffort || status?.settings.effort || "";
    return `Fix Error → ${effortLabel(provider, effort)} · ใช้ Model/Effort ที่ยืนยันสำหรับรอบซ่อม`;
  }
  const resolution = session.effortResolution;
  if (session.effortMode === "auto" && resolution) {
    const effort = session.actualEffort || text(resolution.resolved_effort);
    const recommended = text(resolution.recommended_effort);
    const advice =
      recommended === "unavailable"
        ? "AI ไม่ส่งคำแนะนำที่ใช้ได้ · Kovra ใช้ค่าเริ่มต้นตามงาน"
        : `AI เสนอ ${recommended} · ${kPolicyPhrases[text(resolution.policy_reason)] ?? ""}${text(resolution.reason)}`;
    return `Auto → ${effortLabel(provider, effort)} · ${advice}`;
  }
  return "Auto · Server Kovra จะเลือก Effort หลังจำแนกเจตนา";
}

/** The wanted effort when the profile offers it, else "high" when offered, else its first effort. */
export function effortFor(profile: GenerationProfile, wanted: string): string {
  if (wanted && profile.efforts.includes(wanted)) return wanted;
  return profile.efforts.includes("high") ? "high" : (profile.efforts[0] ?? "");
}

/**
 * Fits a fix-error choice to the models ready now: the remembered profile if it is ready, else the
 * current model, else the first ready one. `keepEffortOfAnyModel` keeps the remembered effort for
 * whichever model is taken when it offers it (switching Auto Fix Error); otherwise the remembered
 * effort is kept only when the remembered profile itself was found (taking a request).
 */
export function fitSelection(
  selection: FixErrorSelection,
  ready: readonly GenerationProfile[],
  current: GenerationProfile | null,
  keepEffortOfAnyModel: boolean,
): FixErrorSelection {
  const remembered = ready.find((profile) => profile.id === selection.profile) ?? null;
  const profile = remembered ?? current ?? ready[0] ?? null;
  if (!profile) return { ...selection, profile: "", effort: "" };
  const keep = keepEffortOfAnyModel || remembered !== null ? selection.effort : "";
  return { ...selection, profile: profile.id, effort: effortFor(profile, keep) };
}
