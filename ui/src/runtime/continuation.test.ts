// The repair loop's decisions: what follows a run, a repair verification and a wake-up.
import { describe, expect, it } from "vitest";
import type { RepairVerification } from "../frame/applyRefresh";
import { receiveVerification, settleAfterRun, stepToStart, wakeStep } from "./continuation";
import type { PendingRun, RunAction, RunOutcome, RuntimeDecision } from "./runtimeTypes";

const run = (more: Partial<PendingRun> = {}): PendingRun => ({
  id: "p-1",
  projectId: "project-1",
  action: "test",
  pipeline: false,
  fingerprint: "f-1",
  waiting: "running",
  ...more,
});
const outcome = (more: Partial<RunOutcome> = {}): RunOutcome => ({
  status: "COMPLETED",
  exitCode: 0,
  elapsedMs: 1,
  stdoutBytes: 0,
  stderrBytes: 0,
  outputComplete: true,
  outputError: null,
  ...more,
});
const offer = { fix_error: { available: true, prefix: "<", suffix: ">" } };
const javaFiles = [{ path: "src/app/Main.java" }];

describe("settleAfterRun", () => {
  it("asks for a repair of the evidence when the service offers one for complete output", () => {
    const next = settleAfterRun(run(), outcome({ exitCode: 1 }), "test", offer, "f-2", "E1");
    expect(next).toMatchObject({ waiting: "repair", draft: "<E1>", fingerprint: "f-2" });
    expect(next?.repairRequestId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each([
    ["incomplete output", outcome({ exitCode: 1, outputComplete: false }), "test", offer, "E1", null],
    ["no evidence", outcome(), "test", offer, "", null],
    ["a build that passed before its test", outcome(), "build", {}, "", "resume"],
    ["a build that passed before its run", outcome(), "build", {}, "", "resume", "run"],
    ["a failed build before its test", outcome({ exitCode: 2 }), "build", {}, "", null],
    ["a test that passed", outcome(), "test", {}, "", null],
  ] as const)("%s", (_name, result, action, decision, evidence, waiting, pressed: RunAction = "test") => {
    expect(settleAfterRun(run({ action: pressed }), result, action, decision, "f-2", evidence)?.waiting ?? null).toBe(waiting);
  });

  it("lets the pressed step follow the build it needed as it was pressed, and forgets that build after a repair", () => {
    const next = settleAfterRun(run({ action: "run" }), outcome(), "build", {}, "f-2", "");
    expect(next).toMatchObject({ waiting: "resume", fingerprint: "f-2", buildDone: true, pipeline: false });
    expect(wakeStep(next, "project-1", "f-2", { built: false, project_kind: "JAVA" }, true, false, javaFiles)).toEqual({
      kind: "resume",
      action: "run",
      pipeline: false,
    });
    const failed = settleAfterRun(next, outcome({ exitCode: 1 }), "run", offer, "f-2", "E1");
    expect(failed).toMatchObject({ waiting: "repair" });
    expect(failed?.buildDone).toBeUndefined();
  });
});

describe("receiveVerification", () => {
  const verification = (more: Partial<RepairVerification> = {}): RepairVerification => ({
    id: "v-1",
    projectId: "project-1",
    fingerprint: "f-2",
    repairRequestId: "r-1",
    sourceCheck: { status: "PASSED" },
    ...more,
  });
  const waiting = run({ waiting: "repair", repairRequestId: "r-1" });

  it.each([
    ["another project's", verification({ projectId: "project-2" }), waiting, { kind: "consume" }],
    ["a passed check of the awaited repair", verification(), waiting, { kind: "consume", pending: { ...waiting, waiting: "resume", fingerprint: "f-2" } }],
    [
      "an incomplete check of the awaited repair",
      verification({ sourceCheck: { status: "INCOMPLETE" } }),
      waiting,
      { kind: "consume", pending: null, error: "Apply สำเร็จ แต่ยังตรวจโค้ดไม่ครบ · ยังไม่ดำเนินการต่อ" },
    ],
    ["another repair's, with a continuation", verification({ repairRequestId: "r-9" }), waiting, { kind: "consume", pending: null }],
    ["a forced repair's, without a continuation", verification(), null, { kind: "consume" }],
    ["a terminal repair's", verification({ repairRequestId: null }), null, { kind: "startPipeline" }],
  ])("%s", (_name, given, pending, step) => {
    expect(receiveVerification(given, pending, "project-1", "f-2", false, true)).toEqual(step);
  });

  it("asks again for a repair when the applied repair's check failed", () => {
    const check = { status: "FAILED", diagnostics: [{ path: "a.py", line: 2, message: "bad" }] };
    const step = receiveVerification(verification({ sourceCheck: check }), waiting, "project-1", "f-2", false, true);
    expect(step).toMatchObject({ kind: "consume", pending: { waiting: "repair", fingerprint: "f-2" } });
    expect(step.kind === "consume" && step.pending?.draft).toContain("a.py:2: bad");
  });
});

describe("stepToStart", () => {
  const decision = (project_kind: string, built = false): RuntimeDecision => ({ project_kind, built });
  const files = (...paths: string[]) => paths.map((path) => ({ path }));
  const python = files("kovra.project.json", "src/app.py", "tests/test_app.py");
  const cpp = files("kovra.project.json", "src/main.cpp", "tools/make_table.py");
  const java = files("src/app/Main.java");
  // [case, pressed, pipeline, build already made by this press, decision, Build allowed, files, step started]
  it.each([
    ["a Test on files not built", "test", false, false, decision("PYTHON"), true, python, "build"],
    ["a Test on built files", "test", false, false, decision("PYTHON", true), true, python, "test"],
    ["a C++ Run on files not built", "run", false, false, decision("CPP"), true, cpp, "build"],
    ["a C++ Run the service calls Python", "run", false, false, decision("PYTHON"), true, cpp, "build"],
    ["a Java Run on files not built", "run", false, false, decision("JAVA"), true, java, "build"],
    ["a Node Run on files not built", "run", false, false, decision("NODE"), true, files("package.json", "src/index.ts"), "build"],
    ["a Java Run on built files", "run", false, false, decision("JAVA", true), true, java, "run"],
    ["a Python Run, which runs its sources", "run", false, false, decision("PYTHON"), true, python, "run"],
    ["a Python Run the service calls C++", "run", false, false, decision("CPP"), true, python, "run"],
    ["a Rust Run, which cargo builds", "run", false, false, decision("RUST"), true, files("Cargo.toml", "src/main.rs"), "run"],
    ["a static site", "run", false, false, decision("STATIC_HTML"), true, files("index.html", "css/site.css"), "run"],
    ["a pipeline, which builds first itself", "run", true, false, decision("JAVA"), true, java, "run"],
    ["a Run after the build it needed", "run", false, true, decision("JAVA"), true, java, "run"],
    ["a Run whose Build the decision leaves off", "run", false, false, decision("JAVA"), false, java, "run"],
  ] as const)("%s", (_name, pressed, pipeline, buildDone, given, buildAllowed, projectFiles, started) => {
    expect(stepToStart(pressed, pipeline, buildDone, given, buildAllowed, projectFiles)).toBe(started);
  });
});

describe("wakeStep", () => {
  it.each([
    ["nothing waits", null, "f-1", { kind: "none" }],
    ["a repair draft", run({ waiting: "repair", repairRequestId: "r-1", draft: "d" }), "f-1", { kind: "repair", draft: "d", id: "r-1" }],
    ["a repair draft for older files", run({ waiting: "repair", draft: "d" }), "f-2", { kind: "drop" }],
    ["a test to resume before its build", run({ waiting: "resume" }), "f-1", { kind: "resume", action: "build", pipeline: false }],
    ["a run to resume", run({ waiting: "resume", action: "run" }), "f-1", { kind: "resume", action: "run", pipeline: true }],
    ["another project's", run({ projectId: "project-2", waiting: "resume" }), "f-1", { kind: "drop" }],
  ])("%s", (_name, pending, print, step) => {
    expect(wakeStep(pending, "project-1", print, { built: false, project_kind: "JAVA" }, true, false, javaFiles)).toEqual(step);
  });
});
