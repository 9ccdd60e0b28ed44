// The service's decision on what the panel may run, and its refresh: asked again whenever the files
// the panel knows change (a new summary from the frame, a new source epoch, the project watch), when
// a run or work elsewhere ends, and when the connection to the service changes. A decision belongs
// to the files it was asked for: it allows an action only while those are still the files known.

import { useEffect, useRef, useState } from "react";
import { invoke, isDesktop } from "../bridge";
import { useSyncedState } from "../useSyncedState";
import type { PressCommands } from "../errors/answeredPress";
import { failureLine } from "./failureLine";
import { projectFingerprint } from "../frame/applyRefresh";
import type { ProjectSummary } from "../frame/projectSummary";
import { kInitialStatus, type PanelState } from "./panelState";
import { blockedStatus, endStartRefusals } from "./knownBlocks";
import { useProjectWatch } from "./useProjectWatch";
import { decisionUnavailableStatus, kPressLabels, kStepLabels, namedStepReasons } from "./runtimeTexts";
import {
  idleSteps,
  kSteps,
  stepsFrom,
  type RunAction,
  type RuntimeDecision,
  type RuntimePanelProps,
  type StepStates,
} from "./runtimeTypes";

export const kFilesChanged = "ไฟล์เปลี่ยน กำลังรอผลตัดสินจาก Kovra";

// What the decision and its refresh read and set of the panel's state; of the props, the ones whose
// change has the decision asked again.
export type RuntimeDecisionInputs = Pick<
  PanelState,
  | "latest"
  | "mounted"
  | "known"
  | "activeRunRef"
  | "fixChosen"
  | "keptSteps"
  | "blocks"
  | "projectPrint"
  | "running"
  | "checking"
  | "setError"
  | "errorRef"
  | "sayError"
  | "setResult"
  | "setStatus"
  | "statusRef"
  | "setSteps"
  | "setFixErrorText"
  | "setAdvisory"
  | "setSourceCheck"
  | "fingerprint"
  | "projectId"
  | "sameProject"
  | "rescan"
> & { props: Pick<RuntimePanelProps, "connection" | "sourceEpoch" | "busyElsewhere" | "project"> };

export function useRuntimeDecision(s: RuntimeDecisionInputs) {
  const { props, latest, mounted, known, activeRunRef, fixChosen, blocks, fingerprint, projectId, sameProject } = s;
  const { keptSteps } = s;
  const { rescan } = s;
  const { statusRef, errorRef } = s;
  const { setError, sayError, setResult, setStatus, setSteps, setFixErrorText, setAdvisory, setSourceCheck } = s;
  const [decision, setDecision, decisionRef] = useSyncedState<RuntimeDecision | null>(null);
  // The fingerprint of the files the shown decision was asked for.
  const decisionFingerprint = useRef<string | null>(null);
  // Raised by every drop, so an answer to a question asked before it is not applied.
  const decisionToken = useRef(0);
  // The error line of the last decision refresh that failed; the next decision that arrives shows it
  // no longer holds (a service that could not be reached has answered since).
  const decisionFailure = useRef<string | null>(null);
  // Why the last decision could not be had, while none has been had since.
  const unavailableReason = useRef("");
  // The status line this hook set last (a decision's message, or why none could be had): a failure
  // replaces it, as it replaces the lines that wait for a decision, but not the result of a run or a
  // check shown since.
  const ownStatus = useRef<string | null>(null);
  // Raised when the connection the service is reached with changes after it was first known: a
  // decision refused or unreachable on the earlier one is asked again.
  const seenConnection = useRef(props.connection ?? "");
  const [connectionEpoch, setConnectionEpoch] = useState(0);
  // Raised when a tool check ends while the last decision could not be had: the check asked the
  // same service, which may answer now (it was not up yet, or the connection was mended).
  const [retryEpoch, setRetryEpoch] = useState(0);
  const [staticWeb, setStaticWeb, staticWebRef] = useSyncedState(false);
  // Set while no decision could be had: the step buttons stay pressable, and a press asks again.
  const [unavailable, setUnavailable, unavailableRef] = useSyncedState(false);
  const asking = useRef(false);
  // Set when a press asked for the decision itself and none could be had; the end of that press's
  // check then asks no more.
  const pressAsked = useRef(false);
  // Why decisions left steps off, by step name, for the files they were asked for. What keeps a step
  // off on the same files (no test in the project, no main, no Build since the project was opened) is
  // as true after a press as before it, though a later decision may speak only of the press (a failed
  // step, the desktop's own reading of it): the step's reason is the one given last, until a decision
  // offers the step or the files change.
  const stepReasons = useRef<{ print: string; reasons: Map<string, string> }>({ print: "", reasons: new Map() });

  const dropDecision = () => {
    decisionToken.current += 1;
    decisionFingerprint.current = null;
    setDecision(null);
    setUnavailable(false);
  };

  // A failed run's decision is dropped (what passed on these files is no longer known); until a
  // refresh brings one, the next press asks for it, so the steps do not wait on a refresh that the
  // end of the run may not bring.
  const dropUntilPress = () => {
    dropDecision();
    setUnavailable(true);
  };

  const allowedBy = (d: RuntimeDecision | null, print: string | null, action: RunAction, pipeline: boolean) =>
    d !== null && print === fingerprint() && d.actions?.[pipeline ? "pipeline" : action] === true;
  const allowed = (action: RunAction, pipeline: boolean) =>
    allowedBy(decisionRef.current, decisionFingerprint.current, action, pipeline);
  // An action's button is offered when the action is allowed, or when a repair of that step's failure
  // is offered first (the pipeline's, of any step's): a press then leads to the repair. A step the
  // decision leaves off that did not fail stays off, since nothing would run it after the repair.
  const offered = (action: RunAction, pipeline: boolean) => {
    if (allowed(action, pipeline)) return true;
    const d = decisionRef.current;
    if (d === null || decisionFingerprint.current !== fingerprint() || d.fix_error?.available !== true) return false;
    return (pipeline ? kSteps : [action]).some((step) => d.steps?.[step] === "error");
  };

  const applyDecision = (d: RuntimeDecision) => {
    const stale = decisionFailure.current;
    if (stale !== null) {
      decisionFailure.current = null;
      // Only that text goes: a run's own error shown since stays.
      setError((current) => (current === stale ? "" : current));
    }
    decisionFingerprint.current = fingerprint();
    noteStepReasons(d);
    setStaticWeb(d.project_kind === "STATIC_HTML");
    setDecision(d);
    setUnavailable(false);
    if (fixChosen.current && d.repair_required === true) {
      ownStatus.current = d.fix_error?.after_select_message ?? "";
      setSteps(stepsFrom(d.fix_error?.after_select_steps));
    } else {
      // A step the decision offers that the panel saw refused on these files: the decision's message
      // (such as a ready line) would say otherwise.
      ownStatus.current = blockedStatus(blocks.current, fingerprint(), d, errorRef.current) ?? d.message ?? "";
      setSteps(withKeptSteps(stepsFrom(d.steps)));
    }
    setStatus(ownStatus.current);
  };

  const noteStepReasons = (d: RuntimeDecision) => {
    const print = fingerprint();
    if (stepReasons.current.print !== print) stepReasons.current = { print, reasons: new Map() };
    const { reasons } = stepReasons.current;
    for (const step of kSteps) if (d.actions?.[step] === true) reasons.delete(kStepLabels[step]);
    for (const [label, reason] of namedStepReasons(d.message ?? "")) reasons.set(label, reason);
  };

  /** The reason the last decision that named step `label` gave for leaving it off these files. */
  const knownStepReason = (label: string): string | undefined =>
    stepReasons.current.print === fingerprint() ? stepReasons.current.reasons.get(label) : undefined;

  // What the user waits for cannot start because no decision could be had (an applied repair's steps):
  // why not is then the user's to know, on the error line under the decision's own name, until a
  // decision arrives.
  const sayUnavailable = () => {
    const text = unavailableReason.current;
    if (!unavailableRef.current || text === "") return;
    decisionFailure.current = text;
    sayError(kPressLabels.decision, text);
  };

  // A decision that a run asked for itself could not be had, and `text` stands on the error line for
  // it: like the line of a refresh that failed, it goes once a decision arrives.
  const noteDecisionFailure = (text: string) => {
    decisionFailure.current = text;
  };

  // What a stop left on these files (the step the user stopped, the steps that had passed) reads so
  // where the decision says the step has not run.
  const withKeptSteps = (steps: StepStates): StepStates => {
    const mark = keptSteps.current;
    if (mark === null) return steps;
    if (mark.print !== fingerprint()) {
      keptSteps.current = null;
      return steps;
    }
    const kept = kSteps.filter((step) => mark.states[step] !== undefined && steps[step] === "idle");
    return { ...steps, ...Object.fromEntries(kept.map((step) => [step, mark.states[step]])) };
  };

  const askDecision = (runId: string | null, outputComplete: boolean | null) =>
    invoke<RuntimeDecision>("runtime_ui_decision", { projectId: projectId(), runId, outputComplete });

  // No decision could be had: the buttons stay pressable (a press asks again). `press` names the press
  // the decision was a command of (asked first by a press that had none): the failure is that press's
  // own error line. A decision the panel asked by itself (the files, the running flag, the connection
  // changed) is no press's: its failure takes no error line and leaves every press's line as it is;
  // only a status that spoke for the decision it replaces (a ready line, the wait for one) now says
  // under its own words that no decision could be had, without the figures of a run beside it.
  const showUnavailable = (failure: unknown, press: string | null = null) => {
    dropDecision();
    const text = failureLine(failure);
    setUnavailable(true);
    unavailableReason.current = text;
    if (press !== null) {
      decisionFailure.current = text;
      sayError(press, text);
    }
    const replaced = ownStatus.current;
    const shown = decisionUnavailableStatus(text);
    ownStatus.current = shown;
    const current = statusRef.current;
    if (current !== replaced && current !== kInitialStatus && current !== kFilesChanged) return;
    setResult(null);
    setStatus(shown);
  };

  // A press that finds no decision for its files (none could be had, or the files changed since the
  // last one) asks for one first, as a command of the press: "arrived" when one came for these files
  // (its lines and buttons are shown, the press goes on only where it allows the step), "failed" when
  // none could be had (the error line says why), "stale" when the files or the decision moved on
  // meanwhile.
  const askForPress = async (press: PressCommands, label: string): Promise<"arrived" | "failed" | "stale"> => {
    if (asking.current) return "stale";
    asking.current = true;
    const token = decisionToken.current;
    const print = fingerprint();
    try {
      const d = await press.command(askDecision(null, null));
      if (!mounted.current || token !== decisionToken.current || print !== fingerprint()) return "stale";
      applyDecision(d);
      return "arrived";
    } catch (failure) {
      if (!mounted.current || token !== decisionToken.current) return "stale";
      showUnavailable(failure, label);
      // The press asked just now: its end is no reason to ask once more.
      pressAsked.current = true;
      return "failed";
    } finally {
      asking.current = false;
    }
  };

  // Files found other than the ones the panel knew (by its watch, or by a press that looks at the
  // files before it starts): the chips and the decision spoke of those, so both go, and the status
  // waits for a decision on these; the figures of the last run spoke of those files too.
  // `tellFrame`: hand the summary to the frame now (a press does so when it ends, so no decision is
  // asked of the new files while it asks its own).
  const noteFilesChanged = (summary: ProjectSummary, tellFrame: boolean) => {
    known.current = summary;
    dropDecision();
    setSteps(idleSteps);
    setResult(null);
    setStatus(kFilesChanged);
    if (tellFrame) latest.current.onSnapshot(summary);
  };

  /** Whether the shown decision was asked for the files the panel knows now. */
  const decisionIsCurrent = () => decisionRef.current !== null && decisionFingerprint.current === fingerprint();

  // A new summary from the frame that describes other files: wait for a fresh decision.
  const projectPrint = s.projectPrint;
  useEffect(() => {
    const next = latest.current.project;
    if (!next || (known.current && projectFingerprint(known.current) === projectPrint)) return;
    known.current = next;
    dropDecision();
    setSteps(idleSteps);
    setResult(null);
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
    setResult(null);
    setSourceCheck(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.sourceEpoch]);

  // Decision refresh. After a new source epoch (a save or an Apply) the files are rescanned first: the
  // watch would notice the written files only at its next round, and a decision asked meanwhile would
  // offer a press for the files as they were, which the press's own rescan then finds changed.
  const running = s.running;
  const askedEpoch = useRef(props.sourceEpoch);
  useEffect(() => {
    const p = latest.current;
    if (!isDesktop || !known.current || running || p.busyElsewhere || activeRunRef.current) return;
    dropDecision();
    const token = decisionToken.current;
    const saved = askedEpoch.current !== props.sourceEpoch;
    askedEpoch.current = props.sourceEpoch;
    let print = fingerprint();
    // The rescan's summary goes to the frame too; when it describes other files than the frame's, the
    // frame's new summary asks the decision again (this effect runs once more), so this one asks none.
    const described = saved
      ? rescan().then((summary) => {
          print = fingerprint();
          const shown = latest.current.project;
          if (shown && projectFingerprint(shown) === print) return true;
          latest.current.onSnapshot(summary);
          return false;
        })
      : Promise.resolve(true);
    described.then((ask) => (ask && token === decisionToken.current ? askDecision(null, null) : null)).then(
      (d) => {
        if (!d || !mounted.current || token !== decisionToken.current || print !== fingerprint()) return;
        applyDecision(d);
      },
      (failure) => {
        if (mounted.current && token === decisionToken.current) showUnavailable(failure);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPrint, props.sourceEpoch, running, props.busyElsewhere, connectionEpoch, retryEpoch]);

  const checking = s.checking;
  useEffect(() => {
    if (checking) return;
    if (pressAsked.current) {
      pressAsked.current = false;
      return;
    }
    if (decisionRef.current === null && unavailableRef.current) setRetryEpoch((n) => n + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [checking]);

  useEffect(() => {
    const now = props.connection ?? "";
    const before = seenConnection.current;
    if (now === before) return;
    seenConnection.current = now;
    // The first status to arrive is not a change: the decision at mount was asked of it already.
    if (before === "") return;
    setConnectionEpoch((epoch) => epoch + 1);
  }, [props.connection]);

  // Where the project lies refused every step, and now no longer does (the user mended the place and
  // the scan says steps may start). A step the desktop refused at its start on these files was refused
  // by that same judgement of the place, so its refusal goes with the cause: the step's block, the
  // status that named it and the error line that said it.
  const placeRefusal = props.project?.stepsRefused ?? null;
  const placeRefused = useRef(placeRefusal);
  useEffect(() => {
    const was = placeRefused.current;
    placeRefused.current = placeRefusal;
    if (was === null || placeRefusal !== null) return;
    const ended = endStartRefusals(blocks.current);
    if (ended.length === 0) return;
    if (ended.some((reason) => reason !== "" && errorRef.current.includes(reason))) sayError("", "");
    const d = decisionRef.current;
    if (d === null || !decisionIsCurrent()) return;
    applyDecision(d);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placeRefusal]);

  // Project watch: files changed on disk reset the chips and wait for a fresh decision.
  useProjectWatch({
    watchedProject: () => known.current,
    mayRescan: () => !activeRunRef.current && !latest.current.busyElsewhere,
    stillWanted: sameProject,
    onChanged: (summary) => noteFilesChanged(summary, true),
    // Nothing the decision was asked about changed; only what the panel names as not checked.
    onUncheckedChanged: (summary) => {
      known.current = summary;
      latest.current.onSnapshot(summary);
    },
    onFailed: () => {
      if (mounted.current && !activeRunRef.current) dropDecision();
    },
  });

  return {
    decision,
    decisionRef,
    staticWeb,
    staticWebRef,
    dropDecision,
    dropUntilPress,
    allowedBy,
    allowed,
    offered,
    applyDecision,
    askDecision,
    noteDecisionFailure,
    sayUnavailable,
    unavailable,
    askForPress,
    noteFilesChanged,
    decisionIsCurrent,
    knownStepReason,
  };
}

export type RuntimeDecisionModel = ReturnType<typeof useRuntimeDecision>;
