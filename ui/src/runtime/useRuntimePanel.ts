// The runtime panel's state machine: the service's decision on what may run, a press that checks the
// saved sources and the tools before it runs, the run itself with its ordered output, stops, and the
// continuation that waits through a repair or an installation and then starts the original action
// again. Everything that code resuming after a wait reads is kept in refs and checked after each wait,
// so a late answer for an unmounted panel, another project, another run or older files is dropped.

import { useEffect, useRef, useState } from "react";
import { invoke, isDesktop } from "../bridge";
import { useSyncedState } from "../useSyncedState";
import { buildRepairEvidence } from "../chat/repairEvidence";
import { errorMessage, modelAdvisoryText } from "../errors/errorMessage";
import { projectFingerprint, type RepairVerification } from "../frame/applyRefresh";
import { isProjectSummary, type ProjectSummary } from "../frame/projectSummary";
import type { SourceCheck } from "../proposal/plan";
import { OutputTerminal } from "./outputTerminal";
import { receiveVerification, repairOf, settleAfterRun, wakeStep } from "./continuation";
import { applyRunMessage } from "./runMessages";
import { runProject } from "./runProject";
import { useProjectWatch } from "./useProjectWatch";
import {
  checkDraft,
  configurationIssueLines,
  diagnosticLines,
  finishedStatus,
  withoutColours,
} from "./runtimeTexts";
import {
  idleSteps,
  stepsFrom,
  type InstallState,
  type PendingRun,
  type PreviewBox,
  type RuntimePanelProps,
  type RunAction,
  type RunOutcome,
  type RunOutputEvent,
  type RuntimeDecision,
  type RuntimeRequirements,
  type StepName,
  type StepStates,
} from "./runtimeTypes";

export const kInitialStatus = "ยังไม่มีงาน Build/Test/Run";
export const kFilesChanged = "ไฟล์เปลี่ยน กำลังรอผลตัดสินจาก Kovra";
// The native side takes one line of at most 8,192 UTF-8 bytes per call.
const kInputLimitBytes = 8192;
export const kInputTooLong = "Input เกิน 8192 UTF-8 bytes ต่อบรรทัด — ยังไม่ส่งให้โปรแกรม";
// Shown when a fresh decision no longer allows the action and gives no sentence of its own.
const kNotAllowedNow = "Kovra ยังไม่อนุญาตคำสั่งนี้สำหรับไฟล์ปัจจุบัน · ยังไม่เริ่ม Build/Test/Run";
export const kStoppedStatus = "หยุด Runtime แล้ว · พร้อมเริ่มรอบใหม่";


function failureOf(failure: unknown): string {
  return errorMessage(failure);
}

export function useRuntimePanel(props: RuntimePanelProps) {
  const latest = useRef(props);
  latest.current = props;
  const mounted = useRef(true);
  const known = useRef<ProjectSummary | null>(props.project);
  const [decision, setDecision, decisionRef] = useSyncedState<RuntimeDecision | null>(null);
  const decisionFingerprint = useRef<string | null>(null);
  const decisionToken = useRef(0);
  // The error line of the last decision refresh that failed; the next decision that arrives shows it
  // no longer holds (a service that could not be reached has answered since).
  const decisionFailure = useRef<string | null>(null);
  // Raised when the connection the service is reached with changes after it was first known: a
  // decision refused or unreachable on the earlier one is asked again.
  const seenConnection = useRef(props.connection ?? "");
  const [connectionEpoch, setConnectionEpoch] = useState(0);
  const [staticWeb, setStaticWeb, staticWebRef] = useSyncedState(false);
  const [steps, setSteps] = useState<StepStates>(idleSteps);
  const [status, setStatus] = useState(kInitialStatus);
  const [error, setError] = useState("");
  const [advisory, setAdvisory] = useState("");
  const [running, setRunning, runningRef] = useSyncedState(false);
  const [activeRunId, setActiveRunId, activeRunRef] = useSyncedState<string | null>(null);
  const [finished, setFinished] = useState(false);
  const stopRequested = useRef(false);
  const [result, setResult] = useState<RunOutcome | null>(null);
  const [preview, setPreview] = useState<PreviewBox | null>(null);
  const failureText = useRef("");
  const [fixErrorText, setFixErrorText, fixErrorRef] = useSyncedState("");
  const fixChosen = useRef(false);
  const currentStep = useRef<StepName>("build");
  const succeeded = useRef(new Set<StepName>());
  const [checking, setChecking, checkingRef] = useSyncedState(false);
  const [requirements, setRequirements] = useState<RuntimeRequirements | null>(null);
  const lastRequirements = useRef<RuntimeRequirements | null>(null);
  const [coverage, setCoverage] = useState("");
  const [installState, setInstallState, installRef] = useSyncedState<InstallState>("idle");
  const [dialogError, setDialogError] = useState("");
  const checkGeneration = useRef(0);
  const [sourceCheck, setSourceCheck] = useState<SourceCheck | null>(props.project?.sourceCheck ?? null);
  const [hasOutput, setHasOutput] = useState(false);
  const terminal = useRef<OutputTerminal | null>(null);
  if (terminal.current === null) terminal.current = new OutputTerminal(setHasOutput);
  const pending = useRef<PendingRun | null>(null);
  const [wake, setWake] = useState(0);
  const consumed = useRef(new Set<string>());

  const fingerprint = () => (known.current ? projectFingerprint(known.current) : "");
  const projectId = () => known.current?.id ?? null;
  const raiseWake = () => setWake((count) => count + 1);
  const dropPending = () => {
    pending.current = null;
  };
  const dropDecision = () => {
    decisionToken.current += 1;
    decisionFingerprint.current = null;
    setDecision(null);
  };

  const allowedBy = (d: RuntimeDecision | null, print: string | null, action: RunAction, pipeline: boolean) =>
    d !== null && print === fingerprint() && d.actions?.[pipeline ? "pipeline" : action] === true;
  const allowed = (action: RunAction, pipeline: boolean) =>
    allowedBy(decisionRef.current, decisionFingerprint.current, action, pipeline);
  const offered = (action: RunAction, pipeline: boolean) =>
    allowed(action, pipeline) ||
    (decisionRef.current !== null &&
      decisionFingerprint.current === fingerprint() &&
      decisionRef.current.fix_error?.available === true);

  const applyDecision = (d: RuntimeDecision) => {
    const stale = decisionFailure.current;
    if (stale !== null) {
      decisionFailure.current = null;
      // Only that failure's text goes: a run's own error shown since stays.
      setError((current) => (current === stale ? "" : current));
    }
    decisionFingerprint.current = fingerprint();
    setStaticWeb(d.project_kind === "STATIC_HTML");
    setDecision(d);
    if (fixChosen.current && d.repair_required === true) {
      setStatus(d.fix_error?.after_select_message ?? "");
      setSteps(stepsFrom(d.fix_error?.after_select_steps));
    } else {
      setStatus(d.message ?? "");
      setSteps(stepsFrom(d.steps));
    }
  };

  const askDecision = (runId: string | null, outputComplete: boolean | null) =>
    invoke<RuntimeDecision>("runtime_ui_decision", { projectId: projectId(), runId, outputComplete });

  const sameProject = (id: string | null) => mounted.current && id !== null && projectId() === id;

  const rescan = async (): Promise<ProjectSummary> => {
    const id = projectId();
    const summary = await invoke<unknown>("rescan_project");
    if (!mounted.current || !isProjectSummary(summary) || summary.id !== id || projectId() !== id) {
      throw new Error("โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกใหม่");
    }
    known.current = summary;
    return summary;
  };

  // ---- requirements ------------------------------------------------------------------------------

  const checkRequirements = async (action: RunAction, showDialog = true, pipeline = false): Promise<boolean> => {
    const id = projectId();
    const p = latest.current;
    if (!id || checkingRef.current || activeRunRef.current || p.busyElsewhere || !isDesktop) return false;
    setChecking(true);
    lastRequirements.current = null;
    const generation = ++checkGeneration.current;
    setDialogError("");
    p.onBusy(true);
    try {
      const reply = await invoke<RuntimeRequirements>("check_runtime_requirements", {
        projectId: id,
        action,
        args: [],
        hasInput: false,
        pipeline,
      });
      if (!sameProject(id) || generation !== checkGeneration.current) return false;
      setError("");
      lastRequirements.current = reply;
      setCoverage(reply.test_coverage?.message ?? "");
      setStatus(reply.ready ? "เครื่องมือพร้อมแล้ว · ยังไม่ได้เริ่ม Build/Run" : "ตรวจเครื่องมือแล้ว · ยังเริ่มงานไม่ได้");
      if (showDialog || !reply.ready) {
        setRequirements(reply);
        setInstallState("idle");
      }
      return reply.ready === true;
    } catch (failure) {
      if (sameProject(id) && generation === checkGeneration.current) {
        const text = failureOf(failure);
        setDialogError(text);
        setError(text);
      }
      return false;
    } finally {
      setChecking(false);
      if (mounted.current) latest.current.onBusy(false);
    }
  };

  const closeRequirements = () => {
    dropPending();
    checkGeneration.current += 1;
    setDialogError("");
    setInstallState("idle");
    setRequirements(null);
  };

  // ---- the run ------------------------------------------------------------------------------------

  const requestRepair = (run: PendingRun, draft: string) => {
    pending.current = repairOf(run, draft);
    raiseWake();
  };

  const handleMessage = (runId: string, action: RunAction, pipeline: boolean, message: RunOutputEvent) => {
    if (!mounted.current || activeRunRef.current !== runId) return;
    applyRunMessage(message, action, pipeline, {
      activeRunId: activeRunRef.current,
      currentStep,
      succeeded: succeeded.current,
      setError,
      setStatus,
      setPreview,
      setFixErrorText,
      setStep: (name, state) => setSteps((now) => ({ ...now, [name]: state })),
      setFinished: () => setFinished(true),
      addFailureText: (text) => (failureText.current += text),
      writeOutput: (stream, text) => terminal.current?.writeStream(stream, text),
    });
  };

  const collectFailureEvidence = async (outcome: RunOutcome, step: StepName, id: string, epoch: number) => {
    const evidence = buildRepairEvidence(failureText.current);
    if (outcome.status === "FAILED" || (outcome.status === "COMPLETED" && outcome.exitCode !== 0)) {
      setFixErrorText(evidence.text || withoutColours(failureText.current).trim());
    }
    if (evidence.codes.length === 0 || !outcome.outputComplete) return;
    try {
      const reply = await invoke<RuntimeRequirements>("check_runtime_requirements", {
        projectId: id,
        action: step,
        args: [],
        hasInput: false,
        failureFacts: {
          status: outcome.status,
          exit_code: outcome.exitCode,
          compiler_codes: evidence.codes,
          output_complete: true,
        },
      });
      if (sameProject(id) && latest.current.sourceEpoch === epoch) setAdvisory(modelAdvisoryText(reply.model_advisory));
    } catch {
      // The report only adds an advisory line; the run's result stands without it.
    }
  };

  const settlePending = (outcome: RunOutcome, action: RunAction, d: RuntimeDecision, summary: ProjectSummary) => {
    const evidence = fixErrorRef.current || withoutColours(failureText.current).trim();
    pending.current = settleAfterRun(pending.current, outcome, action, d, projectFingerprint(summary), evidence);
    if (pending.current) raiseWake();
  };

  const finishInstall = async (outcome: RunOutcome, runId: string, id: string) => {
    dropDecision();
    setSteps(idleSteps);
    const summary = await rescan();
    latest.current.onSnapshot(summary);
    const d = await askDecision(runId, outcome.outputComplete);
    if (!sameProject(id)) return;
    applyDecision(d);
    const reply = await invoke<RuntimeRequirements>("check_runtime_requirements", {
      projectId: id,
      action: "build",
      args: [],
      hasInput: false,
      pipeline: false,
    });
    if (!sameProject(id)) return;
    lastRequirements.current = reply;
    setRequirements(reply);
    if (!outcome.outputComplete) {
      setError("รับ Output การติดตั้งไม่ครบ กรุณาตรวจอีกครั้ง");
      setDialogError("รับ Output การติดตั้งไม่ครบ ยังยืนยันว่าติดตั้งสำเร็จไม่ได้");
    }
    const success =
      outcome.status === "COMPLETED" &&
      outcome.exitCode === 0 &&
      outcome.outputComplete &&
      reply.ready === true &&
      !stopRequested.current;
    if (success) {
      setInstallState("installed");
      setDialogError("");
      setStatus("ติดตั้ง dependencies เรียบร้อย · กด Build/Test/Run เพื่อเริ่มงาน");
      if (pending.current?.waiting === "dependencies") {
        pending.current = { ...pending.current, waiting: "resume", fingerprint: fingerprint() };
        setRequirements(null);
        raiseWake();
      }
    } else {
      setInstallState("idle");
      if (outcome.outputComplete) {
        setDialogError(
          reply.message ||
            "คำสั่งติดตั้งจบแล้ว แต่ยังตรวจไม่พบ dependencies ที่พร้อมใช้ ดูรายละเอียดใน Output ก่อนเลือกลองอีกครั้ง",
        );
      }
    }
    latest.current.onFinished(outcome);
  };

  const executeRun = async (action: RunAction, pipeline: boolean, install: boolean) => {
    if (install) setInstallState("installing");
    else setRequirements(null);
    const id = projectId();
    const p = latest.current;
    if (!mounted.current || !id || p.busyElsewhere || (!install && !allowed(action, pipeline))) return;
    const runId = crypto.randomUUID();
    const epoch = p.sourceEpoch;
    stopRequested.current = false;
    setActiveRunId(runId);
    setError("");
    setFixErrorText("");
    setAdvisory("");
    failureText.current = "";
    fixChosen.current = false;
    setFinished(false);
    setResult(null);
    setPreview(null);
    setStatus("กำลังตรวจโปรเจกต์และเตรียมคำสั่ง…");
    setRunning(true);
    currentStep.current = "build";
    succeeded.current = new Set();
    if (pipeline || action === "build") setSteps({ build: "running", test: "idle", run: "idle" });
    else if (action === "test") setSteps((now) => ({ ...now, test: "running", run: "idle" }));
    else setSteps((now) => ({ ...now, run: "running" }));
    p.onBusy(true);
    const step = () => (pipeline ? currentStep.current : action);
    try {
      const summary = await rescan();
      const fresh = await askDecision(null, null);
      if (!sameProject(id)) throw new Error("โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกใหม่");
      if (!install && !allowedBy(fresh, projectFingerprint(summary), action, pipeline)) {
        latest.current.onSnapshot(summary);
        dropDecision();
        throw new Error(fresh.message || kNotAllowedNow);
      }
      latest.current.onSnapshot(summary);
      terminal.current?.reset();
      terminal.current?.flush();
      const outcome = await runProject({
        runId,
        projectId: id,
        action,
        pipeline,
        install,
        onMessage: (message) => handleMessage(runId, action, pipeline, message),
        onOrderError: () => {
          if (!mounted.current) return;
          setError("ลำดับ Output ไม่ถูกต้อง กำลังหยุด Runtime");
          dropDecision();
        },
      });
      if (!mounted.current) return;
      terminal.current?.flush();
      setResult(outcome);
      setPreview(null);
      if (stopRequested.current || outcome.status === "STOPPED" || outcome.status === "CANCELLED") {
        dropPending();
        if (installRef.current === "installing") setInstallState("idle");
        let resetFailure = "";
        await invoke("reset_runtime_session", { projectId: id }).catch((failure) => (resetFailure = failureOf(failure)));
        if (!sameProject(id)) return;
        setResult(null);
        setPreview(null);
        setError(resetFailure);
        setFixErrorText("");
        setAdvisory("");
        setFinished(true);
        setSteps(idleSteps);
        setStatus(kStoppedStatus);
        dropDecision();
        latest.current.onFinished(outcome);
        return;
      }
      if (install) {
        await finishInstall(outcome, runId, id);
        return;
      }
      await collectFailureEvidence(outcome, step(), id, epoch);
      if (!sameProject(id)) return;
      if (outcome.outputError) setError("ลำดับ Output ไม่ถูกต้อง ผลนี้ใช้ยืนยัน Build/Test ไม่ได้ กรุณากด Build ใหม่");
      else if (!outcome.outputComplete) {
        setError("โปรแกรมจบแล้ว แต่รับ Output ไม่ครบ ดู exit code ด้านล่างก่อนดำเนินการต่อ");
      }
      setStatus(finishedStatus(outcome, step()));
      const after = await rescan();
      latest.current.onSnapshot(after);
      const d = await askDecision(runId, outcome.outputComplete && outcome.outputError === null);
      if (!sameProject(id) || latest.current.sourceEpoch !== epoch) return;
      applyDecision(d);
      settlePending(outcome, action, d, after);
      latest.current.onFinished(outcome);
    } catch (failure) {
      dropPending();
      if (mounted.current) {
        const name = step();
        setSteps((now) => ({ ...now, [name]: "error" }));
        if (pipeline || action !== "run") dropDecision();
        const text = failureOf(failure);
        setError(text);
        if (install) {
          setInstallState("idle");
          setDialogError(text);
        }
        setStatus("Runtime ไม่สำเร็จ");
      }
    } finally {
      if (activeRunRef.current === runId) setActiveRunId(null);
      if (mounted.current) {
        terminal.current?.flush();
        setRunning(false);
        latest.current.onBusy(false);
      }
    }
  };

  /** A press of Build, Test, Run or the composer button: check the sources and tools, then run. */
  const pressAction = async (action: RunAction, pipeline: boolean, resume = false) => {
    const p = latest.current;
    const id = projectId();
    if (!id || activeRunRef.current || runningRef.current || p.busyElsewhere || p.dirty || !isDesktop) return;
    if (checkingRef.current || !offered(action, pipeline)) return;
    const run: PendingRun | null = resume
      ? pending.current
      : { id: crypto.randomUUID(), projectId: id, action, pipeline, fingerprint: fingerprint(), waiting: "checking" };
    if (!run || run.projectId !== id) return;
    run.waiting = "checking";
    pending.current = run;
    const epoch = p.sourceEpoch;
    const stale = () =>
      !sameProject(id) || latest.current.sourceEpoch !== epoch || latest.current.dirty || pending.current !== run;
    setChecking(true);
    p.onBusy(true);
    setStatus("กำลังตรวจโค้ดก่อน Build/Test/Run…");
    let proceed = false;
    try {
      const check = await invoke<SourceCheck>("check_saved_project", { projectId: id, preflight: true });
      if (stale()) {
        if (pending.current === run) dropPending();
        return;
      }
      const summary = await rescan();
      if (stale()) {
        if (pending.current === run) dropPending();
        return;
      }
      if (projectFingerprint(summary) !== run.fingerprint) throw new Error("ไฟล์เปลี่ยนระหว่างตรวจโค้ด กรุณาเริ่มใหม่");
      setSourceCheck(check);
      if (check?.status !== "PASSED") {
        const lines = diagnosticLines(check);
        if (check?.status === "FAILED" && lines) {
          terminal.current?.reset(`[source check]\n${lines}\n`);
          terminal.current?.flush();
          failureText.current = lines;
          setFixErrorText(lines);
          requestRepair(run, checkDraft(lines));
          setStatus("พบปัญหาในโค้ด · แก้และ Apply ก่อนดำเนินการต่อ");
        } else {
          dropPending();
          setError("ยังตรวจโค้ดไม่ครบ · ยังไม่เริ่ม Build/Test/Run");
        }
        return;
      }
      const offer = decisionRef.current?.fix_error;
      if (offer?.available === true && fixErrorRef.current) {
        requestRepair(run, `${offer.prefix ?? ""}${fixErrorRef.current}${offer.suffix ?? ""}`);
        return;
      }
      proceed = true;
    } catch (failure) {
      dropPending();
      if (mounted.current) setError(failureOf(failure));
    } finally {
      setChecking(false);
      if (mounted.current) latest.current.onBusy(false);
    }
    if (!proceed) return;
    // Test on files that are not built yet builds first; the continuation then runs the test.
    const runAction: RunAction = action === "test" && !pipeline && decisionRef.current?.built !== true ? "build" : action;
    const ready = await checkRequirements(runAction, false, pipeline);
    if (!ready) {
      if (pending.current !== run) return;
      const last = lastRequirements.current;
      const issues = last?.configuration_issues ?? [];
      if (last?.configuration_repair_available === true && issues.length > 0) {
        setRequirements(null);
        const lines = configurationIssueLines(issues);
        setFixErrorText(lines);
        requestRepair(run, checkDraft(lines));
      } else {
        pending.current = { ...run, waiting: "dependencies" };
        raiseWake();
      }
      return;
    }
    if (pending.current !== run) return;
    run.waiting = "running";
    await executeRun(runAction, pipeline, false);
  };

  const stopRun = async () => {
    dropPending();
    const verification = latest.current.repairVerification;
    if (verification && !consumed.current.has(verification.id)) consume(verification);
    const runId = activeRunRef.current;
    if (!runId) return;
    stopRequested.current = true;
    setStatus("กำลังหยุด process ทั้งชุด…");
    try {
      await invoke("stop_runtime", { runId });
    } catch (failure) {
      stopRequested.current = false;
      if (mounted.current) setError(failureOf(failure));
    }
  };

  const consume = (verification: RepairVerification) => {
    consumed.current.add(verification.id);
    latest.current.onRepairVerificationConsumed(verification.id);
  };

  const clearOutput = () => {
    terminal.current?.reset();
    terminal.current?.flush();
    if (!activeRunRef.current) {
      failureText.current = "";
      setFixErrorText("");
      setAdvisory("");
    }
  };

  const chooseFixError = () => {
    const offer = decisionRef.current?.fix_error;
    if (!offer?.available || !fixErrorRef.current) return;
    latest.current.onFixError(`${offer.prefix ?? ""}${fixErrorRef.current}${offer.suffix ?? ""}`, undefined);
    fixChosen.current = true;
    setAdvisory("");
    setError("");
    setPreview(null);
    setStatus(offer.after_select_message ?? decisionRef.current?.message ?? "");
    setSteps(offer.after_select_steps ? stepsFrom(offer.after_select_steps) : idleSteps);
  };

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
      if (mounted.current && activeRunRef.current === runId) terminal.current?.writeStream("stdin", `${line}\n`);
      return true;
    } catch (failure) {
      if (mounted.current) setError(failureOf(failure));
      return false;
    }
  };

  const openPreview = async () => {
    const runId = activeRunRef.current;
    const id = projectId();
    if (!runId || !id) return;
    try {
      await invoke("open_runtime_preview", { runId, projectId: id });
      if (!mounted.current) return;
      setError("");
      setPreview((box) => (box ? { ...box, message: "เปิดหน้าเว็บแล้ว" } : box));
    } catch (failure) {
      if (mounted.current) setError(failureOf(failure));
    }
  };

  const recheckSyntax = async () => {
    const id = projectId();
    const p = latest.current;
    if (!id || runningRef.current || p.busyElsewhere || checkingRef.current) return;
    setRunning(true);
    p.onBusy(true);
    dropDecision();
    setStatus("กำลังตรวจ syntax ของไฟล์ปัจจุบัน…");
    try {
      const check = await invoke<SourceCheck>("check_saved_project", { projectId: id });
      if (sameProject(id)) {
        setSourceCheck(check);
        setError("");
        if (known.current) latest.current.onSnapshot({ ...known.current });
      }
    } catch (failure) {
      if (mounted.current) setError(failureOf(failure));
    } finally {
      if (mounted.current) {
        setRunning(false);
        latest.current.onBusy(false);
      }
    }
  };

  const recheckRequirements = async () => {
    const shown = requirements;
    const ready = await checkRequirements(shown?.action ?? "build", true, shown?.pipeline === true);
    if (ready && pending.current?.waiting === "dependencies") {
      pending.current = { ...pending.current, waiting: "resume", fingerprint: fingerprint() };
      setRequirements(null);
      raiseWake();
    }
  };

  // ---- effects -------------------------------------------------------------------------------------

  // A new summary from the frame that describes other files: wait for a fresh decision.
  const projectPrint = props.project ? projectFingerprint(props.project) : "";
  useEffect(() => {
    const next = latest.current.project;
    if (!next || (known.current && projectFingerprint(known.current) === projectPrint)) return;
    known.current = next;
    dropDecision();
    setSteps(idleSteps);
    setStatus(kFilesChanged);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPrint]);

  // A new source epoch: the files the fix-error text and the shown check describe are gone.
  const firstEpoch = useRef(props.sourceEpoch);
  useEffect(() => {
    if (props.sourceEpoch === firstEpoch.current) return;
    firstEpoch.current = props.sourceEpoch;
    setFixErrorText("");
    setAdvisory("");
    fixChosen.current = false;
    dropDecision();
    setSteps(idleSteps);
    setSourceCheck(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.sourceEpoch]);

  // Decision refresh.
  useEffect(() => {
    const p = latest.current;
    if (!isDesktop || !known.current || running || p.busyElsewhere || activeRunRef.current) return;
    dropDecision();
    const token = decisionToken.current;
    const print = fingerprint();
    askDecision(null, null).then(
      (d) => {
        if (mounted.current && token === decisionToken.current && print === fingerprint()) applyDecision(d);
      },
      (failure) => {
        if (!mounted.current || token !== decisionToken.current) return;
        dropDecision();
        const text = failureOf(failure);
        decisionFailure.current = text;
        setError(text);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPrint, props.sourceEpoch, running, props.busyElsewhere, connectionEpoch]);

  useEffect(() => {
    const now = props.connection ?? "";
    const before = seenConnection.current;
    if (now === before) return;
    seenConnection.current = now;
    // The first status to arrive is not a change: the decision at mount was asked of it already.
    if (before !== "") setConnectionEpoch((epoch) => epoch + 1);
  }, [props.connection]);

  // Project watch: files changed on disk reset the chips and wait for a fresh decision.
  useProjectWatch({
    watchedProject: () => known.current,
    mayRescan: () => !activeRunRef.current && !latest.current.busyElsewhere,
    stillWanted: sameProject,
    onChanged: (summary) => {
      known.current = summary;
      dropDecision();
      setSteps(idleSteps);
      setStatus(kFilesChanged);
      latest.current.onSnapshot(summary);
    },
    onFailed: () => {
      if (mounted.current && !activeRunRef.current) dropDecision();
    },
  });

  // Dropping the continuation when the files it was made for are gone.
  const verification = props.repairVerification;
  useEffect(() => {
    const run = pending.current;
    if (!run || run.waiting === "running" || run.waiting === "checking") return;
    if (run.fingerprint === fingerprint()) return;
    const v = latest.current.repairVerification;
    const awaited =
      run.waiting === "repair" &&
      v !== null &&
      v.repairRequestId === run.repairRequestId &&
      v.projectId === run.projectId &&
      v.fingerprint === fingerprint();
    if (!awaited) dropPending();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPrint, verification, running, props.busyElsewhere, checking]);

  const firstCancellation = useRef(props.repairCancellation);
  useEffect(() => {
    if (props.repairCancellation === firstCancellation.current) return;
    firstCancellation.current = props.repairCancellation;
    dropPending();
  }, [props.repairCancellation]);

  useEffect(() => {
    if (props.dirty) dropPending();
  }, [props.dirty]);

  // Receiving a verification after an applied repair.
  useEffect(() => {
    const v = verification;
    const p = latest.current;
    if (!v || consumed.current.has(v.id) || running || p.busyElsewhere || activeRunRef.current || checking) return;
    if (!known.current) return;
    const step = receiveVerification(v, pending.current, projectId(), fingerprint(), p.dirty, allowed("run", true));
    if (step.kind === "consume") {
      consume(v);
      if (step.pending !== undefined) pending.current = step.pending;
      if (step.pending) raiseWake();
      if (step.error) setError(step.error);
    } else if (step.kind === "startPipeline") {
      consume(v);
      p.onShowOutput();
      void pressAction("run", true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [verification, running, props.busyElsewhere, checking, projectPrint, decision]);

  // The wake-up step: hand a repair draft to the chat, or start the original action again.
  useEffect(() => {
    const p = latest.current;
    if (running || p.busyElsewhere || checking || activeRunRef.current || p.dirty) return;
    const run = pending.current;
    const step = wakeStep(run, projectId(), fingerprint(), decisionRef.current?.built === true, staticWebRef.current);
    if (step.kind === "drop") dropPending();
    else if (step.kind === "repair" && run) {
      pending.current = { ...run, draft: undefined };
      p.onFixError(step.draft, undefined, { id: step.id, forceDialog: true });
    } else if (step.kind === "resume" && allowed(step.action, step.pipeline)) {
      p.onShowOutput();
      void pressAction(step.action, step.pipeline, true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wake, verification, running, props.busyElsewhere, checking, decision, projectPrint, props.dirty]);

  // Unmount: a run of this panel must not outlive it.
  useEffect(() => {
    mounted.current = true;
    const output = terminal.current;
    return () => {
      mounted.current = false;
      checkGeneration.current += 1;
      const runId = activeRunRef.current;
      if (runId) invoke("stop_runtime", { runId }).catch(() => {});
      output?.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return {
    decision,
    staticWeb,
    steps,
    status,
    error,
    advisory,
    running,
    activeRunId,
    finished,
    result,
    preview,
    fixErrorText,
    checking,
    requirements,
    coverage,
    installState,
    dialogError,
    sourceCheck,
    hasOutput,
    waitingForDependencies: pending.current?.waiting === "dependencies",
    terminal: terminal.current,
    allowed,
    offered,
    pressAction,
    executeRun,
    stopRun,
    clearOutput,
    chooseFixError,
    openPreview,
    sendInput,
    recheckSyntax,
    checkRequirements,
    closeRequirements,
    recheckRequirements,
  };
}

export type RuntimePanelModel = ReturnType<typeof useRuntimePanel>;
