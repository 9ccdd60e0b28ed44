// What one message of a run's channel does to the panel: output goes to the terminal (and, from
// stdout and stderr, to the failure text; the runtime's own evidence for the service goes only
// there, so the Output holds what the program printed), phases move the status and the pipeline's
// chips, preview messages fill the preview box, and a failed web check becomes the run's error and
// repair evidence. A chip moves only for a step that began: a single step once its confirmation
// question is up, a pipeline's step once the native side says it is running; the run learns which
// steps began to run (`started`: a pipeline's running step, a single step's program or page). A
// pipeline's step whose error comes before its program started (the desktop refused to start it:
// who else may change what its tools reach, its page's review) did not run: its chip says so.

import { isLocalEvidenceMessage } from "../chat/repairEvidence";
import { previewMessage, readWebCheck } from "./runtimeTexts";
import type { PreviewBox, RunAction, RunOutputEvent, StepName, StepState } from "./runtimeTypes";

const kPipelinePhase = /^(build|test|run)_(running|success|error|stopped)$/;

/** The parts of the panel a run message changes. */
export interface RunMessageSink {
  activeRunId: string | null;
  /** The pipeline step under way; the action itself outside a pipeline. */
  currentStep: { current: StepName };
  succeeded: Set<StepName>;
  setError: (text: string) => void;
  setStatus: (text: string) => void;
  setPreview: (box: PreviewBox | null) => void;
  setFixErrorText: (text: string) => void;
  setStep: (name: StepName, state: StepState) => void;
  setFinished: () => void;
  addFailureText: (text: string) => void;
  writeOutput: (stream: string, text: string) => void;
  /** The steps of this run that began: a pipeline's "<step>_running", a single step's program. */
  started: Set<StepName>;
  /** A pipeline's steps whose program started (its "running" phase, output or page came). */
  began: Set<StepName>;
  /** A pipeline's step that ended in error before its program started; it no longer counts as begun. */
  refusedBeforeStart: (name: StepName) => void;
  /** A single step's confirmation question is up: its chip reads running from now on. */
  asked: () => void;
  /** A pipeline step began (its first one sets the chips of the sequence). */
  stepBegins: (name: StepName) => void;
}

export function applyRunMessage(message: RunOutputEvent, action: RunAction, pipeline: boolean, sink: RunMessageSink) {
  if (message.kind === "web_check") {
    const check = readWebCheck(message.text, sink.activeRunId);
    if (check.kind === "unreadable") sink.setError("รับผลตรวจหน้าเว็บไม่ครบ ยังยืนยันการใช้งานไม่ได้");
    else if (check.kind === "passed") sink.setPreview({ message: check.message });
    else if (check.kind === "failed") {
      sink.started.add("run");
      sink.addFailureText(`\n${check.text}\n`);
      sink.setError(check.text);
      sink.setFixErrorText(check.text);
      sink.setPreview(null);
      sink.setStep("run", "error");
    }
  } else if (message.kind === "preview") {
    if (!pipeline) sink.started.add(action);
    else sink.began.add(sink.currentStep.current);
    sink.setPreview({ message: previewMessage(message.text), url: message.url });
    // A static site starts no program, so no "running" phase follows the confirmation: its page's
    // address is what says the command was confirmed and is under way.
    sink.setStatus(runningStatus(action, pipeline, sink));
  } else if (message.kind === "phase") {
    const step = pipeline ? kPipelinePhase.exec(message.text) : null;
    if (step) {
      const name = step[1] as StepName;
      const state = step[2] as StepState;
      sink.currentStep.current = name;
      if (state === "running" && !sink.started.has(name)) {
        sink.started.add(name);
        sink.stepBegins(name);
      }
      if (state === "success") sink.succeeded.add(name);
      if (state === "error" || state === "stopped") sink.setFinished();
      if (state === "error" && sink.started.has(name) && !sink.began.has(name)) {
        // Announced, then refused before its program started: the run ends with the refusal.
        sink.started.delete(name);
        sink.refusedBeforeStart(name);
        return;
      }
      // A step refused before it was announced (the files changed after the step before it) ends the
      // run with the refusal; its chip keeps what it said.
      if (sink.started.has(name)) sink.setStep(name, state);
      sink.setStatus(`Auto · ${name}: ${state}`);
    } else if (message.text === "finished") {
      sink.setFinished();
    } else if (message.text === "confirm") {
      // The native side is showing its confirmation question.
      sink.setStatus("รอยืนยันคำสั่งในหน้าต่างระบบ…");
      if (!pipeline) sink.asked();
    } else {
      // The program started ("running"): the step is under way.
      if (!pipeline) sink.started.add(action);
      else sink.began.add(sink.currentStep.current);
      sink.setStatus(runningStatus(action, pipeline, sink));
    }
  } else if (message.kind === "output") {
    if (!pipeline) sink.started.add(action);
    else sink.began.add(sink.currentStep.current);
    const stream = message.stream ?? "";
    if (stream === "stdout" || stream === "stderr") sink.addFailureText(message.text);
    if (stream !== "stderr" || !isLocalEvidenceMessage(message.text)) sink.writeOutput(stream, message.text);
  }
}

function runningStatus(action: RunAction, pipeline: boolean, sink: RunMessageSink) {
  return `กำลังทำ ${pipeline ? sink.currentStep.current : action}…`;
}
