// The runtime panel's texts built from data: chip labels, result status lines, preview and web-check
// lines, source-check diagnostics and the drafts of a repair. Pure functions, so each text is tested
// once here rather than through the panel.

import type { SourceCheck } from "../proposal/plan";
import {
  kSteps,
  type ConfigurationIssue,
  type RunAction,
  type RunOutcome,
  type StepName,
  type StepState,
  type StepStates,
} from "./runtimeTypes";

export const kStepLabels: Record<StepName, string> = { build: "Build", test: "Test", run: "Run" };
const kStateLabels: Record<StepState, string> = {
  idle: "ยังไม่ทำ",
  running: "กำลังทำงาน",
  success: "สำเร็จ",
  error: "เออเร่อ",
  stopped: "หยุดแล้ว",
};

export function chipLabel(name: string, state: StepState): string {
  return `${name}: ${kStateLabels[state]}`;
}

/**
 * Beside a chip whose success a Stop kept: the step passed on these files before the Stop, which
 * cleared what the service knew of the session, so a decision since may say that no such step has
 * passed since the Stop (a C++ Run waiting for a Build); the chip says when it passed.
 */
export const kPassedBeforeStop = " (ก่อนกด Stop)";

/**
 * The note under the chips while the decision says the current files are built. The service may
 * still offer Build then (a press builds again); the note says so rather than that Build is off.
 */
export function builtNote(buildOffered: boolean): string {
  return buildOffered
    ? "Build ผ่านสำหรับไฟล์ปัจจุบัน · กด Build อีกครั้งเมื่อต้องการ Build ใหม่"
    : "Build ผ่านสำหรับไฟล์ปัจจุบัน · ปุ่ม Build จะเปิดอีกครั้งเมื่อไฟล์เปลี่ยน";
}

/** The note under the chips while the current files are not built and these presses build first. */
export function notBuiltNote(buildFirst: readonly RunAction[]): string | null {
  if (buildFirst.length === 0) return null;
  return `ไฟล์ปัจจุบันยังไม่ได้ Build · กด ${buildFirst.map((step) => kStepLabels[step]).join("/")} จะ Build ก่อน`;
}

/** Why the run controls are off while other work of the window runs (a chat turn, a save, a project operation). */
export const kBusyElsewhereNote =
  "งานอื่นในหน้าต่างกำลังทำงานอยู่ (แชท การบันทึกไฟล์ หรืองานของโปรเจกต์) · Build/Test/Run เปิดเมื่องานนั้นเสร็จ";

// A part of a decision's message that says why steps are left off: "Run: …", "Build/Run: …".
const kStepsReasonPart = /^((?:Build|Test|Run)(?:\/(?:Build|Test|Run))*): /;

/**
 * The reasons a decision's message gives for the steps it leaves off, by step name: each "Run: …" or
 * "Build/Run: …" part, with the parts after it up to the next such part (a reason may hold " · "
 * itself: "ยังไม่มี Build ที่ผ่าน… · Run เริ่ม … กด Build ก่อน").
 */
export function namedStepReasons(message: string): Map<string, string> {
  const reasons = new Map<string, string>();
  let current: { labels: string[]; text: string } | null = null;
  const close = () => {
    if (current) for (const label of current.labels) reasons.set(label, current.text);
  };
  for (const part of message.split(" · ")) {
    const named = kStepsReasonPart.exec(part);
    if (named) {
      close();
      current = { labels: named[1].split("/"), text: part.slice(named[0].length) };
    } else if (current) {
      current.text += ` · ${part}`;
    }
  }
  close();
  return reasons;
}

/**
 * The line under the status for the step buttons the decision leaves off without a word: the
 * decision's message names the steps it leaves off with a reason ("Run: …"), and a step it does not
 * name would otherwise be off with no reason shown. A reason an earlier decision gave for the same
 * step on the same files (`known`, by step name) still holds and is given as it was; of any other
 * the panel knows only that the service left it off for these files, and which step before it did
 * not pass there. Null when every step that is off is named (or none is off). `labels` are the
 * buttons' names, `steps` the chips.
 */
export function offStepsNote(
  off: readonly StepName[],
  message: string,
  steps: StepStates,
  labels: Record<StepName, string> = kStepLabels,
  known: (label: string) => string | undefined = () => undefined,
): string | null {
  const named = namedStepReasons(message);
  const unexplained = off.filter((step) => !named.has(labels[step]));
  if (unexplained.length === 0) return null;
  const parts: string[] = [];
  const byReason = new Map<string, string[]>();
  for (const step of unexplained) {
    const reason = known(labels[step]);
    if (reason !== undefined) byReason.set(reason, [...(byReason.get(reason) ?? []), labels[step]]);
  }
  for (const [reason, names] of byReason) parts.push(`${names.join("/")}: ${reason}`);
  const unknown = unexplained.filter((step) => known(labels[step]) === undefined);
  if (unknown.length > 0) {
    const names = unknown.map((step) => labels[step]).join("/");
    const first = kSteps.indexOf(unknown[0]);
    const failed = kSteps.find((step, index) => index < first && steps[step] === "error");
    const after = failed ? ` หลัง ${labels[failed]} ไม่ผ่าน` : "";
    parts.push(`${names} ปิดอยู่ · Kovra ไม่เปิด ${names} สำหรับไฟล์ปัจจุบัน${after}`);
  }
  return parts.join(" · ");
}

/** The note while a run is active: what to do before anything else starts. */
export function activeRunNote(staticWeb: boolean): string {
  return staticWeb
    ? "เว็บกำลังเปิดอยู่ · กด Stop ก่อนแก้ไฟล์หรือเริ่มงานใหม่"
    : "กำลัง Build/Test/Run · รอให้เสร็จหรือกด Stop ก่อน Apply หรือเริ่มงานใหม่";
}

/** The note while a check runs before anything starts. */
export const kCheckingNote = "กำลังตรวจเครื่องมือ… ยังไม่ได้เริ่ม Build/Run";

/** Why the run controls are off while the saved files' syntax is checked again. */
export const kSyntaxRecheckRunning = "กำลังตรวจ syntax ของไฟล์ปัจจุบัน · Build/Test/Run เปิดเมื่อตรวจเสร็จ";

/** Why a control that needs the service's decision is off before one came for the current files. */
export const kAwaitingDecision = "รอผลตัดสินจาก Kovra สำหรับไฟล์ปัจจุบัน";

/** The run controls are off while a document holds unsaved edits; the line that says why. */
export function draftNote(staticWeb: boolean): string {
  return `${staticWeb ? "มีร่างยังไม่บันทึก กรุณา Save ก่อนเปิดเว็บ" : "มีร่างยังไม่บันทึก กรุณาจัดการร่างก่อน Build/Test/Run"} เพื่อให้รันจากไฟล์บน disk ที่ตรงกัน`;
}

/**
 * The status while no step may start because another user may change something the steps' tools
 * reach (a folder above or of the project, a file or link in its tree or installs, a PATH folder, a
 * toolchain's home): the reason, naming what it is and what to do, stands above, the width of the
 * panel, so this line says only what every such reason shares.
 */
export const kStepsRefusedStatus = "Build/Test/Run ปิดอยู่ · ผู้ใช้อื่นอาจเปลี่ยนสิ่งที่เครื่องมือของ Build/Test/Run อ่านหรือรัน";

/**
 * The status while the service's decision could not be had: the line says why, and that a press of
 * a step asks again (a tool check that reaches the service asks for the decision too).
 */
export function decisionUnavailableStatus(reason: string): string {
  return `ขอผลตัดสินจาก Kovra ไม่สำเร็จ: ${reason} · กด Build/Test/Run เพื่อถามอีกครั้ง`;
}

/**
 * The names beside the error line of the panel's presses other than a step's: the tool check, the
 * syntax re-check, the dependency installation and Stop.
 */
export const kPressLabels = {
  toolCheck: "ตรวจเครื่องมือ",
  syntaxRecheck: "ตรวจ syntax อีกครั้ง",
  install: "ติดตั้ง dependencies",
  stop: "Stop",
  decision: "ผลตัดสินจาก Kovra",
} as const;

/** What a press is called where it was made: a step's button, the composer's button, "เปิดเว็บ". */
export function pressLabel(action: RunAction, pipeline: boolean, staticWeb: boolean): string {
  if (staticWeb) return "เปิดเว็บ";
  return pipeline ? "Auto Build/Test/Run" : kStepLabels[action];
}

/** The status of a press that ended before anything started: which press, and why. */
export function pressNotStartedStatus(label: string, reason: string): string {
  return `กด ${label} แล้ว แต่ยังไม่เริ่ม · ${reason}`;
}

/**
 * Why a press did not start when the run it asked for ended before any of its steps began (the
 * desktop or the service refused it on the way, the error line says why): the chips keep what they
 * said before the press.
 */
export const kStoppedBeforeStart = "หยุดตามสาเหตุด้านล่างก่อนขั้นใดเริ่ม สถานะของแต่ละขั้นยังเป็นผลเดิม · แก้สาเหตุแล้วกดอีกครั้ง";

/** The status when a sequence's step did not begin after the steps before it ran (the error line says why). */
export function stepNotStartedStatus(label: string): string {
  return `${label} ยังไม่เริ่ม · หยุดตามสาเหตุด้านล่างหลังขั้นก่อนหน้า · แก้สาเหตุแล้วกดอีกครั้ง`;
}

/**
 * The status when an applied repair's steps did not start because no decision could be had after the
 * Apply: they did not run, and the press that starts them.
 */
export function repairNotRunStatus(label: string): string {
  return `บันทึกผลซ่อมแล้ว แต่ ${label} หลังซ่อมยังไม่ได้เริ่ม เพราะขอผลตัดสินจาก Kovra ไม่สำเร็จตามสาเหตุด้านล่าง · แก้สาเหตุแล้วกด ${label} เพื่อเริ่ม`;
}

/** A press in the requirements dialog while other work of the window runs (a chat turn, a save, a run). */
export const kWaitForOtherWork =
  "งานอื่นในหน้าต่างกำลังทำงานอยู่ (แชท การบันทึกไฟล์ หรือ Build/Test/Run) จึงยังไม่เริ่ม · รอให้เสร็จแล้วกดอีกครั้ง";

/** Why a press did not start when the decision it asked for could not be had (the error line says why). */
export const kNoDecision = "ขอผลตัดสินจาก Kovra ไม่สำเร็จตามสาเหตุด้านล่าง · แก้สาเหตุแล้วกดอีกครั้ง";
/** Why a press did not start when the decision for these files leaves its step off without a word. */
export const kNotOffered = "Kovra ไม่เปิดขั้นนี้สำหรับไฟล์ปัจจุบัน";

/** Which check the source-check alert shows: the opening's (or a press's before its run), or a re-check. */
export type SourceCheckOrigin = "open" | "recheck";

/** The opening of the source-check alert: a re-check's result reads as the re-check's own. */
export function sourceCheckHeading(origin: SourceCheckOrigin): string {
  return origin === "recheck" ? "ตรวจ syntax อีกครั้งแล้ว · " : "เปิดโปรเจกต์แล้ว · ";
}

export const kSyntaxCheckFailed = "ตรวจ syntax ไม่สำเร็จ · ยังไม่รู้ผลของไฟล์ปัจจุบัน";

/** The status a syntax re-check ends with: its result, or why it could not check every file. */
export function syntaxCheckStatus(check: SourceCheck | null | undefined): string {
  const done = "ตรวจ syntax ของไฟล์ปัจจุบันแล้ว · ";
  if (check?.status === "PASSED") return `${done}ผ่าน`;
  if (check?.status === "FAILED") return `${done}ยังไม่ผ่าน ดูรายการด้านล่าง`;
  return `${done}ยังตรวจไม่ครบ${check?.message ? `: ${check.message}` : ""}`;
}

/** " · 1.23 s · stdout 10 B / stderr 0 B" after the status text once a result is stored. */
export function resultSummary(result: RunOutcome): string {
  return ` · ${(result.elapsedMs / 1000).toFixed(2)} s · stdout ${result.stdoutBytes} B / stderr ${result.stderrBytes} B`;
}

/** The status line of a run that ended without a stop request. */
export function finishedStatus(result: RunOutcome, step: string): string {
  switch (result.status) {
    case "COMPLETED":
      return `${step} จบแล้ว · exit ${result.exitCode ?? "unknown"}`;
    case "CANCELLED":
      return "ยกเลิกก่อนรัน";
    case "STOPPED":
      return "หยุด Runtime แล้ว";
    case "OUTPUT_LIMIT":
      return "Output เกิน 4 MiB — หยุด Runtime แล้ว ข้อความที่รับไว้ยังอยู่ด้านล่าง";
    case "PROCESS_ERROR":
      // The program started, and may have run to its end: only how it ended is unknown. It must not
      // read as a run that never happened, which a user would start again.
      return `${step} เริ่มแล้ว แต่ไม่ทราบสถานะและ exit code ของโปรแกรม · Output ที่รับได้อยู่ด้านล่าง ตรวจผลก่อนสั่งซ้ำ`;
    default:
      return `Runtime หยุด: ${result.status}`;
  }
}

/** The chip of a single step that ended with `result`: passed, or not; null when it never ran (declined). */
export function stepStateOf(result: RunOutcome): StepState | null {
  if (result.status === "CANCELLED") return null;
  return result.status === "COMPLETED" && result.exitCode === 0 ? "success" : "error";
}

/** Beside a step's own result when the decision asked after it could not be had. */
export const kNoDecisionAfterStep =
  "ขอผลตัดสินจาก Kovra หลังขั้นนี้ไม่สำเร็จตามสาเหตุด้านล่าง · กด Build/Test/Run เพื่อถามอีกครั้ง";

const kPreviewMessages: Record<string, string> = {
  waiting: "กำลังรอหน้าเว็บพร้อมใช้งาน…",
  opened: "เปิดหน้าเว็บแล้ว",
  failed: "หน้าเว็บพร้อมแล้ว แต่เปิดเบราว์เซอร์ไม่สำเร็จ กดเปิดหน้าเว็บเพื่อลองใหม่",
  timeout: "ยังไม่พบหน้าเว็บพร้อมใช้งาน ดูรายละเอียดใน Output",
};

export function previewMessage(text: string): string {
  return Object.hasOwn(kPreviewMessages, text) ? kPreviewMessages[text] : "กำลังเตรียมหน้าเว็บ…";
}

export const kWebCheckUnreadable = "รับผลตรวจหน้าเว็บไม่ครบ ยังยืนยันการใช้งานไม่ได้";
const kWebCheckAuthority = "KOVRA_WEB_REVIEW_AGENT";
const kWebCheckMessageLimit = 20000;

/** What a web-check message means for the panel of the run `activeRunId`. */
export type WebCheckOutcome =
  | { kind: "unreadable" }
  | { kind: "ignored" }
  | { kind: "passed"; message: string }
  | { kind: "failed"; text: string };

export function readWebCheck(text: string, activeRunId: string | null): WebCheckOutcome {
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return { kind: "unreadable" };
  }
  if (typeof record !== "object" || record === null) return { kind: "ignored" };
  const check = record as Record<string, unknown>;
  if (check.authority !== kWebCheckAuthority || check.run_id !== activeRunId) return { kind: "ignored" };
  if (check.status === "PASSED") {
    const assets = typeof check.checked_assets === "number" ? check.checked_assets : 0;
    return { kind: "passed", message: `ตรวจ GET หน้าเว็บและ asset ${assets} รายการผ่านแล้ว · ยังไม่ครอบคลุมทุกการใช้งาน` };
  }
  if (check.status === "FAILED" || check.status === "INCOMPLETE") {
    const text =
      typeof check.message === "string" ? check.message.slice(0, kWebCheckMessageLimit) : "ตรวจหน้าเว็บหลัง Run ไม่สำเร็จ";
    return { kind: "failed", text };
  }
  return { kind: "ignored" };
}

export function diagnosticLines(check: SourceCheck | null | undefined): string {
  return (check?.diagnostics ?? [])
    .map((item) => `${item.path ?? ""}${typeof item.line === "number" ? `:${item.line}` : ""}: ${item.message ?? ""}`)
    .join("\n");
}

export function configurationIssueLines(issues: readonly ConfigurationIssue[] | undefined): string {
  return (issues ?? [])
    .map(
      (issue) =>
        `${issue.file ?? ""}: ${issue.field ?? ""}: ${issue.code ?? ""}${issue.message ? ` · ${issue.message}` : ""}`,
    )
    .join("\n");
}

const kDraftRule = "-".repeat(14);

/** The draft of a repair that a failed check raises. */
export function checkDraft(lines: string): string {
  return `fix error\n${kDraftRule}\n${lines}\n${kDraftRule}`;
}

/** Terminal colour sequences (escape, "[", digits and semicolons, "m") taken out of output text. */
export function withoutColours(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/\u001b\[[0-9;]*m/g, "");
}

// The native planner's refusals of a step whose program the project does not name, each with the
// hint that says where the name goes: the project file in the project root, with the README's example
// of the language (a Python script stays in the root, where it imports the project's modules as the
// tests do).
const kEntryHints: readonly (readonly [refusal: string, hint: string])[] = [
  [
    "Python ต้องระบุ entry",
    'ระบุสคริปต์ที่ Run เริ่มเป็น "entry" ใน kovra.project.json ที่ root ของโปรเจกต์ เช่น {"version": 1, "language": "python", "entry": "app.py"} · เก็บสคริปต์ไว้ที่ root ของโปรเจกต์ จึง import module ของโปรเจกต์ได้แบบเดียวกับ tests',
  ],
  [
    "C++ ต้องมี application/test main ตาม action",
    'ระบุไฟล์ที่มี main เป็น "entry" และไฟล์ main ของ test เป็น "test_entry" ใน kovra.project.json ที่ root ของโปรเจกต์ เช่น {"version": 1, "language": "cpp", "entry": "src/main.cpp", "test_entry": "tests/test_main.cpp"}',
  ],
  [
    "Java ต้องมี application/test main ตาม action",
    'Test เริ่ม class test ที่มี main ในไฟล์ที่ชื่อลงท้ายด้วย Test.java (หรืออยู่ใน tests/) และ Run เริ่ม class ที่มี main ซึ่งพบเองเมื่อมีอย่างละหนึ่ง · หรือระบุ class ที่มี main เป็น "entry" และ class test เป็น "test_entry" ใน kovra.project.json ที่ root ของโปรเจกต์ เช่น {"version": 1, "language": "java", "entry": "app.Main", "test_entry": "app.MainTest"}',
  ],
];

/** Where to name the program a reason says is missing; null for any other reason. */
export function entryHint(reason: string | null | undefined): string | null {
  if (!reason) return null;
  return kEntryHints.find(([refusal]) => reason.includes(refusal))?.[1] ?? null;
}

const kJarsShown = 3;

/**
 * The line beside a Java project that carries .jar files: the standard Build, Test and Run compile
 * and start the project's own sources alone and put no .jar on the class path, so code that uses a
 * class from one fails there on every press, and no repair of the code changes that. Null for any
 * other project.
 */
export function classPathNote(kind: string | undefined, files: readonly { path: string }[] | undefined): string | null {
  if (kind !== "JAVA") return null;
  const jars = (files ?? []).map((file) => file.path).filter((path) => path.toLowerCase().endsWith(".jar"));
  if (jars.length === 0) return null;
  const more = jars.length > kJarsShown ? ` และอีก ${jars.length - kJarsShown} ไฟล์` : "";
  // Kept short: it stands in the panel's state column beside the status, which must stay in sight.
  return `class path ของ Java ไม่ใส่ไฟล์ .jar: ${jars.slice(0, kJarsShown).join(", ")}${more} · code ที่ใช้ class จาก .jar จึงไม่ผ่านทุกครั้ง และ แก้ Error ซ่อมส่วนนี้ไม่ได้ · ใช้เครื่องมือของโปรเจกต์เองใน Terminal`;
}
