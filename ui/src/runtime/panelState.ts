// The runtime panel's shared state: what it draws (React state) and what code resuming after a wait
// reads (refs, or synced state that is both), plus the few helpers every part of the panel uses to
// tell whether an answer is still wanted. The parts that act on it (the decision, the requirement
// check, the run, the press, the terminal's controls, the continuation) each take the fields of this
// one record they read, named in their signatures, so they share one set of refs and a late answer
// is judged against the latest values, not the ones a closure saw when its wait began.

import { useRef, useState } from "react";
import { invoke } from "../bridge";
import type { PressCommands } from "../errors/answeredPress";
import { useSyncedState } from "../useSyncedState";
import { projectFingerprint, type RepairVerification } from "../frame/applyRefresh";
import { isProjectSummary, type ProjectSummary } from "../frame/projectSummary";
import type { SourceCheck } from "../proposal/plan";
import type { SourceCheckOrigin } from "./runtimeTexts";
import type { KnownBlocks } from "./knownBlocks";
import { OutputTerminal } from "./outputTerminal";
import {
  idleSteps,
  type InstallState,
  type PendingRun,
  type PreviewBox,
  type RuntimePanelProps,
  type RunOutcome,
  type RuntimeRequirements,
  type StepName,
  type StepStates,
} from "./runtimeTypes";

export const kInitialStatus = "ยังไม่มีงาน Build/Test/Run";

/** A press of the panel as its later commands carry it: its requests to the service, and its name. */
export interface Press {
  commands: PressCommands;
  label: string;
}

export function usePanelState(props: RuntimePanelProps) {
  const latest = useRef(props);
  latest.current = props;
  const mounted = useRef(true);
  const known = useRef<ProjectSummary | null>(props.project);
  const [steps, setSteps] = useState<StepStates>(idleSteps);
  // The chips as last drawn, for a run that must put them back when it ends before its step began.
  const shownSteps = useRef(steps);
  shownSteps.current = steps;
  // The status is read by code that resumes after a wait (whether a line it would replace still stands).
  const [status, setStatusValue, statusRef] = useSyncedState(kInitialStatus);
  const setStatus = (next: string | ((current: string) => string)) =>
    setStatusValue(typeof next === "function" ? next(statusRef.current) : next);
  // The error line is read by code that resumes after a wait (whether the line says a reason already).
  const [error, setErrorValue] = useState("");
  const errorRef = useRef("");
  const setError = (next: string | ((current: string) => string)) => {
    errorRef.current = typeof next === "function" ? next(errorRef.current) : next;
    setErrorValue(errorRef.current);
  };
  // What the error line's text is the failure of: the press that made it (a step's button, the tool
  // check, the syntax re-check, an installation) or the step of a run that failed; drawn beside that
  // text only while the line still shows it (a native refusal names no press of its own).
  const [errorOwner, setErrorOwner] = useState<{ label: string; error: string } | null>(null);
  const [advisory, setAdvisory] = useState("");
  const [running, setRunning, runningRef] = useSyncedState(false);
  const [activeRunId, setActiveRunId, activeRunRef] = useSyncedState<string | null>(null);
  const [finished, setFinished] = useState(false);
  const stopRequested = useRef(false);
  const [result, setResult, resultRef] = useSyncedState<RunOutcome | null>(null);
  // The figures shown when the latest press began: a run of that press that turns out not to have run
  // (its question answered No) puts them back beside the output they belong to.
  const resultBeforePress = useRef<RunOutcome | null>(null);
  const [preview, setPreview] = useState<PreviewBox | null>(null);
  const failureText = useRef("");
  const [fixErrorText, setFixErrorText, fixErrorRef] = useSyncedState("");
  const fixChosen = useRef(false);
  // The fix-error text whose repair the user closed unsent: a press runs the step again rather than
  // offer that repair once more (a failure such as a server that was down needs no repair).
  const declinedRepair = useRef("");
  const currentStep = useRef<StepName>("build");
  // What a stop left the chips at on the files it was stopped on: the stopped step, and the steps that
  // had passed on those files. They read so until the next press or another state of the files,
  // whatever a decision asked meanwhile says of them (the stop resets the session, so the service no
  // longer knows of those passes).
  const keptSteps = useRef<{ states: Partial<StepStates>; print: string } | null>(null);
  const succeeded = useRef(new Set<StepName>());
  const [checking, setChecking, checkingRef] = useSyncedState(false);
  const [requirements, setRequirements] = useState<RuntimeRequirements | null>(null);
  const lastRequirements = useRef<RuntimeRequirements | null>(null);
  const [coverage, setCoverage] = useState("");
  const [installState, setInstallState, installRef] = useSyncedState<InstallState>("idle");
  const [dialogError, setDialogError] = useState("");
  const checkGeneration = useRef(0);
  // The source check shown beside the chips, and which check made it: the one made when the project
  // was opened (or a press's before its run), or the re-check of the saved files.
  const [shownCheck, setShownCheck] = useState<{ check: SourceCheck | null; origin: SourceCheckOrigin }>({
    check: props.project?.sourceCheck ?? null,
    origin: "open",
  });
  const setSourceCheck = (check: SourceCheck | null, origin: SourceCheckOrigin = "open") =>
    setShownCheck({ check, origin });
  const [hasOutput, setHasOutput] = useState(false);
  // One terminal for the panel's whole life (made at the first render, disposed at unmount).
  const terminalRef = useRef<OutputTerminal | null>(null);
  if (terminalRef.current === null) terminalRef.current = new OutputTerminal(setHasOutput);
  const terminal: OutputTerminal = terminalRef.current;
  // The continuation: what the user asked for, kept across checks, repairs and installations.
  const pending = useRef<PendingRun | null>(null);
  // Raised to have the continuation's wake-up step look at `pending` again.
  const [wake, setWake] = useState(0);
  // Repair verifications already acted on (or dropped), so a re-render does not act on one twice.
  const consumed = useRef(new Set<string>());
  // Steps the panel found cannot start on the files it knows, whatever a decision offers.
  const blocks = useRef<KnownBlocks>({});

  // The files the frame last described; effects that must notice other files depend on this.
  const projectPrint = props.project ? projectFingerprint(props.project) : "";

  const fingerprint = () => (known.current ? projectFingerprint(known.current) : "");
  const projectId = () => known.current?.id ?? null;
  const raiseWake = () => setWake((count) => count + 1);
  const dropPending = () => {
    pending.current = null;
  };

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

  /** The error line of `label`'s press (or step): its text with that name beside it. */
  const sayError = (label: string, text: string) => {
    setError(text);
    setErrorOwner(text ? { label, error: text } : null);
  };

  // A press begins (a step, the tool check, the syntax re-check, an installation): every line the last
  // press left goes with it, so none stands beside this press's words: its error, the figures of its
  // run, the advisory from its failure, and what it found refused on these files.
  const beginPress = () => {
    resultBeforePress.current = resultRef.current;
    setError("");
    setErrorOwner(null);
    setResult(null);
    setAdvisory("");
    blocks.current = {};
  };

  const consume = (verification: RepairVerification) => {
    consumed.current.add(verification.id);
    latest.current.onRepairVerificationConsumed(verification.id);
  };

  return {
    props,
    latest,
    mounted,
    known,
    steps,
    setSteps,
    shownSteps,
    status,
    setStatus,
    statusRef,
    error,
    setError,
    errorRef,
    errorOwner,
    sayError,
    advisory,
    setAdvisory,
    running,
    setRunning,
    runningRef,
    activeRunId,
    setActiveRunId,
    activeRunRef,
    finished,
    setFinished,
    stopRequested,
    result,
    setResult,
    resultRef,
    resultBeforePress,
    preview,
    setPreview,
    failureText,
    fixErrorText,
    setFixErrorText,
    fixErrorRef,
    fixChosen,
    declinedRepair,
    currentStep,
    keptSteps,
    succeeded,
    checking,
    setChecking,
    checkingRef,
    requirements,
    setRequirements,
    lastRequirements,
    coverage,
    setCoverage,
    installState,
    setInstallState,
    installRef,
    dialogError,
    setDialogError,
    checkGeneration,
    sourceCheck: shownCheck.check,
    sourceCheckOrigin: shownCheck.origin,
    setSourceCheck,
    hasOutput,
    terminal,
    pending,
    wake,
    consumed,
    blocks,
    projectPrint,
    fingerprint,
    projectId,
    raiseWake,
    dropPending,
    sameProject,
    rescan,
    beginPress,
    consume,
  };
}

export type PanelState = ReturnType<typeof usePanelState>;
