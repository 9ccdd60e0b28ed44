// The body of the Terminal / Output panel: Build, Test and Run (or "เปิดเว็บ" for a static site),
// Stop, the step chips, the status and error lines, the preview box, the terminal with its copy and
// fix-error buttons, and the composer's "Auto Build/Test/Run" button drawn into the chat view.
// The state machine lives in useRuntimePanel; this file only draws it.

import { useCallback, useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { isDesktop } from "../bridge";
import { OffReason } from "../OffReason";
import { copyText } from "../chat/copyText";
import { RequirementsDialog } from "./RequirementsDialog";
import { stepsThatBuildFirst } from "./continuation";
import {
  builtNote,
  chipLabel,
  diagnosticLines,
  draftNote,
  entryHint,
  classPathNote,
  activeRunNote,
  kAwaitingDecision,
  kBusyElsewhereNote,
  kCheckingNote,
  kPassedBeforeStop,
  kSyntaxRecheckRunning,
  namedStepReasons,
  kStepLabels,
  kStepsRefusedStatus,
  notBuiltNote,
  offStepsNote,
  resultSummary,
  sourceCheckHeading,
} from "./runtimeTexts";
import { notBuiltSuffix, uncheckedLines } from "../proposal/uncheckedSources";
import { kSteps, type RuntimePanelProps } from "./runtimeTypes";
import { useRuntimePanel, type RuntimePanelModel } from "./useRuntimePanel";

export type { RuntimePanelProps };

function TerminalCopy({ model }: { model: RuntimePanelModel }) {
  const [state, setState] = useState<"idle" | "copied" | "error">("idle");
  useEffect(() => {
    if (state !== "copied") return;
    const timer = setTimeout(() => setState("idle"), 1800);
    return () => clearTimeout(timer);
  }, [state]);
  useEffect(() => {
    if (!model.hasOutput) setState("idle");
  }, [model.hasOutput]);
  return (
    <span className="copy-button">
      <button
        type="button"
        aria-label="COPY ข้อความทั้งหมดใน Terminal"
        disabled={!model.hasOutput}
        onClick={() =>
          void copyText(model.terminal.text).then(
            () => setState("copied"),
            () => setState("error"),
          )
        }
      >
        COPY
      </button>
      <span className="copy-state" aria-live="polite">
        {state === "copied" ? "คัดลอกแล้ว" : state === "error" ? "คัดลอกไม่สำเร็จ ลองอีกครั้ง" : ""}
      </span>
    </span>
  );
}

/** The program's standard input: one line per Enter while a run is under way. */
function InputLine({ model }: { model: RuntimePanelModel }) {
  const [line, setLine] = useState("");
  const [sending, setSending] = useState(false);
  const off = !model.activeRunId || model.finished || sending;
  return (
    <input
      className="runtime-input"
      aria-label="Input ให้โปรแกรม"
      placeholder="พิมพ์ input ให้โปรแกรมที่กำลังรัน แล้วกด Enter"
      value={line}
      disabled={off}
      onChange={(event) => setLine(event.target.value)}
      onKeyDown={(event) => {
        if (event.key !== "Enter" || event.nativeEvent.isComposing || off) return;
        event.preventDefault();
        setSending(true);
        void model.sendInput(line).then((sent) => {
          setSending(false);
          if (sent) setLine("");
        });
      }}
    />
  );
}

// The verdict of the shown source check, which speaks only of the files it was sent.
function sourceVerdict(status: string | undefined): string {
  if (status === "PASSED") return "syntax ผ่านในไฟล์ที่ส่งไปตรวจ";
  return status === "FAILED" ? "syntax ยังไม่ผ่าน" : "ยังตรวจ syntax ไม่ครบ";
}

export function RuntimePanel(props: RuntimePanelProps) {
  const model = useRuntimePanel(props);
  const { decision, staticWeb, steps, running, checking } = model;
  const project = props.project;
  // No step of the project may start where it lies (a folder above it that another user may change):
  // every control that would start one stays off, and the reason stands under the toolbar, the width of
  // the panel, from the moment it opens.
  const refused = project?.stepsRefused ?? null;
  const controlsOff =
    !isDesktop || !project || running || props.busyElsewhere || checking || props.dirty || refused !== null;
  // While no decision could be had, a press asks for one (the status says so), so the steps stay on.
  const pressable = (action: "build" | "test" | "run", pipeline: boolean) =>
    !controlsOff && (model.decisionUnavailable || model.offered(action, pipeline));
  const offeredStep = (action: "build" | "test" | "run") => pressable(action, false);
  const composerPipeline = !staticWeb;
  const composerEnabled = pressable("run", composerPipeline);
  const fixOffer = decision?.fix_error;
  const shownSteps = staticWeb ? (["run"] as const) : kSteps;
  const classPath = classPathNote(decision?.project_kind, project?.files);
  // What the shown check could not be sent: named beside its verdict, whatever the verdict, as the
  // project's latest scan tells it (a file moved out since the check is no longer named).
  const uncheckedSource =
    project?.uncheckedFiles !== undefined ? { unchecked_files: project.uncheckedFiles } : model.sourceCheck;
  const unchecked = uncheckedLines(uncheckedSource);
  // A step that succeeded never reads as having built everything while a source no command can name
  // was left out.
  const notBuilt = staticWeb ? "" : notBuiltSuffix(uncheckedSource);
  // What a press of Build does on built files, or which presses build first on files not built. The
  // decision speaks of the files before a run: once a run's Build passed on them (a sequence goes on
  // to its Test and Run), "not built" is no longer true, and the chip that says so stands alone.
  const buildNoteText = (): string | null => {
    if (decision === null || staticWeb || refused !== null) return null;
    if (decision.built === true) return builtNote(model.offered("build", false));
    if (!model.allowed("build", false) || steps.build === "success") return null;
    return notBuiltNote(stepsThatBuildFirst(decision, project?.files ?? []).filter((step) => model.offered(step, false)));
  };
  const buildNote = buildNoteText();
  // The step to start with when the files change: Build, unless the project offers no Build at all (a
  // Node library without a build script); built files leave Build off only until they change.
  const firstStep = (): string | null => {
    if (decision === null || decision.built === true || model.offered("build", false)) return kStepLabels.build;
    const step = (["test", "run"] as const).find((action) => model.offered(action, false));
    return step ? kStepLabels[step] : null;
  };
  const start = staticWeb ? null : firstStep();
  const startAdvice =
    refused !== null ? null : staticWeb ? "เว็บ HTML ไม่ต้อง Build/Test" : start ? `เมื่อไฟล์เปลี่ยนให้เริ่มที่ ${start}` : null;
  // While a draft keeps every run control off, a status that invites a press (the decision's ready
  // line, "พร้อมเริ่มรอบใหม่") would contradict the buttons: the line says why they are off instead.
  const draftHolds = props.dirty && !model.activeRunId;
  // Likewise where the project lies keeps them off, whatever the decision's line would invite.
  const refusalHolds = refused !== null && !model.activeRunId;
  // Every step button that is off says why: a run, a check, a draft, other work and where the project
  // lies each have their line; a step the decision leaves off without naming it gets one here.
  // (Build on built files is off until they change, which the note under the chips says.)
  const offSteps = shownSteps.filter((step) => !offeredStep(step) && !(step === "build" && decision?.built === true));
  const buttonLabels = staticWeb ? { ...kStepLabels, run: "เปิดเว็บ" } : kStepLabels;
  const offNote =
    controlsOff || decision === null || model.decisionUnavailable
      ? null
      : offStepsNote(
          offSteps,
          `${decision.message ?? ""} · ${model.status}`,
          steps,
          buttonLabels,
          model.knownStepReason,
        );

  // A step left off because the project does not name its program says where the name goes: the
  // reason is the decision's message, the status, the refusal of a run on the error line, or the
  // reason the step keeps from an earlier decision on these files (the off note).
  const hint = entryHint(decision?.message) ?? entryHint(model.status) ?? entryHint(model.error) ?? entryHint(offNote);

  // Why every run control is off, in the words of the line that says so in the panel: the chat's
  // one-press button and "ตรวจเครื่องมือ" say it beside themselves (the panel may be out of sight).
  const controlsOffReason = (): string | null => {
    if (!isDesktop) return "Build/Test/Run ใช้ได้ในแอป Kovra Desktop เท่านั้น";
    if (!project) return "ยังไม่ได้เปิดโปรเจกต์";
    if (refused !== null) return refused;
    if (model.activeRunId) return activeRunNote(staticWeb);
    if (running) return kSyntaxRecheckRunning;
    if (checking) return kCheckingNote;
    if (props.busyElsewhere) return kBusyElsewhereNote;
    if (props.dirty) return draftNote(staticWeb);
    return null;
  };
  // Why the one-press button is off while the other controls are on: no decision for these files yet,
  // or the decision leaves its sequence (or, for a site, its page) off, with the Run's reason where one
  // was given.
  const composerOffReason = (): string | null => {
    if (composerEnabled) return null;
    const off = controlsOffReason();
    if (off !== null) return off;
    if (decision === null) return kAwaitingDecision;
    const label = staticWeb ? "เปิดเว็บ" : "Auto Build/Test/Run";
    const named = namedStepReasons(`${decision.message ?? ""} · ${model.status}`);
    const reason = named.get("Run") ?? model.knownStepReason("Run");
    return reason !== undefined ? `Run: ${reason}` : `${label} ปิดอยู่ · Kovra ไม่เปิด ${label} สำหรับไฟล์ปัจจุบัน`;
  };

  // The chat view's composer holds a slot for the one-press button; it is looked up again per project.
  const [composerSlot, setComposerSlot] = useState<HTMLElement | null>(null);
  useEffect(() => setComposerSlot(document.getElementById("composer-auto-runtime")), [project?.id]);

  // Stable, so a re-render does not hand the terminal its text area again (which rewrites it whole).
  const terminal = model.terminal;
  const attachTerminal = useCallback(
    (area: HTMLTextAreaElement | null) => {
      terminal.area = area;
      terminal.flush();
    },
    [terminal],
  );

  const press = (action: "build" | "test" | "run", pipeline: boolean) => void model.pressAction(action, pipeline);

  return (
    <div className={refused !== null ? "runtime-panel steps-refused" : "runtime-panel"}>
      {composerSlot &&
        createPortal(
          <OffReason reason={composerOffReason()}>
            <button
              type="button"
              className="composer-auto-runtime"
              title={
                staticWeb ? "เปิดเว็บ HTML ผ่านเว็บเซิร์ฟเวอร์ในเครื่อง" : "สั่ง Build → Test → Run ครั้งเดียว หยุดเมื่อขั้นตอนไม่ผ่าน"
              }
              disabled={!composerEnabled}
              onClick={() => {
                props.onShowOutput();
                press("run", composerPipeline);
              }}
            >
              {staticWeb ? "เปิดเว็บ" : "Auto Build/Test/Run"}
            </button>
          </OffReason>,
          composerSlot,
        )}
      <div className="runtime-toolbar" role="toolbar" aria-label="Terminal / Output">
        <strong>Terminal / Output</strong>
        {staticWeb ? (
          <button type="button" disabled={!offeredStep("run")} onClick={() => press("run", false)}>
            เปิดเว็บ
          </button>
        ) : (
          kSteps.map((step) => (
            <button key={step} type="button" disabled={!offeredStep(step)} onClick={() => press(step, false)}>
              {kStepLabels[step]}
            </button>
          ))
        )}
        <button
          type="button"
          className="runtime-stop"
          disabled={!running || model.finished || !model.activeRunId}
          onClick={() => void model.stopRun()}
        >
          Stop
        </button>
        <button
          type="button"
          disabled={running || !project || decision?.actions?.clear_output !== true}
          onClick={model.clearOutput}
        >
          ล้าง Output
        </button>
        <OffReason reason={controlsOff ? controlsOffReason() : null}>
          <button
            type="button"
            disabled={controlsOff}
            onClick={() => void model.checkRequirements(staticWeb ? "run" : "build")}
          >
            ตรวจเครื่องมือ
          </button>
        </OffReason>
        {/* Opening the run's page again stands with the run's controls (last, so none of them moves
            when it comes), in sight however many lines the run's state below holds on a small screen. */}
        {model.preview?.url && (
          <button type="button" disabled={!model.activeRunId} onClick={() => void model.openPreview()}>
            เปิดหน้าเว็บ
          </button>
        )}
      </div>

      {refused !== null && (
        <p className="runtime-refusal" role="alert">
          {refused}
        </p>
      )}

      {/* The run's state: chips, notes, status, the run's web page and alerts. On a wide panel it
          stands beside the terminal, from the toolbar to the panel's foot (the footer note stands
          under the terminal), so the output keeps its lines however many of these are shown and the
          lines that say why a step is off stay in sight on a 1280 x 800 screen. */}
      <div className="runtime-state">
        <p className="runtime-steps" role="status" aria-live="polite" aria-label="สถานะ Build Test Run">
          {shownSteps.map((step, index) => (
            <span key={step}>
              {index > 0 && " → "}
              <span className={`runtime-step ${steps[step]}`} data-step={step} data-state={steps[step]}>
                {chipLabel(staticWeb ? "เปิดเว็บ" : kStepLabels[step], steps[step])}
                {model.keptByStop(step) && kPassedBeforeStop}
                {steps[step] === "success" && notBuilt}
              </span>
            </span>
          ))}
          {startAdvice && ` · ${startAdvice}`}
        </p>
        {buildNote && <p className="runtime-note-line runtime-build-note">{buildNote}</p>}
        {model.activeRunId && <p className="runtime-note-line">{activeRunNote(staticWeb)}</p>}
        {props.dirty && !draftHolds && <p className="runtime-note-line">{draftNote(staticWeb)}</p>}
        {checking && <p className="runtime-note-line">{kCheckingNote}</p>}
        {props.busyElsewhere && !model.activeRunId && <p className="runtime-note-line">{kBusyElsewhereNote}</p>}
        <p className="runtime-status" role="status">
          {refusalHolds ? (
            kStepsRefusedStatus
          ) : draftHolds ? (
            draftNote(staticWeb)
          ) : (
            <>
              {model.status}
              {model.result && resultSummary(model.result)}
            </>
          )}
        </p>
        {model.preview && (
          <div className="runtime-preview" role="status" aria-label="หน้าเว็บจาก Run">
            <span>{model.preview.message}</span>
            {model.preview.url && <span className="preview-url">{model.preview.url}</span>}
          </div>
        )}
        {model.error && (
          <div className="runtime-error">
            {model.errorLabel && <span className="runtime-error-step">{model.errorLabel}</span>}
            <p className="chat-error" role="alert">
              {model.error}
            </p>
          </div>
        )}
        {model.advisory && (
          <p className="runtime-note" role="alert">
            {model.advisory}
          </p>
        )}
        {/* What the shown check could not be sent stands right under the lines of the last press
            (status, error, advisory), so on a laptop's screen it shares the view with the status that
            may name one of those files as the cause of a failed step. */}
        {model.sourceCheck && (model.sourceCheck.status !== "PASSED" || unchecked.length > 0) && (
          <div
            className={`${model.sourceCheck.status === "PASSED" ? "runtime-note" : "chat-error"} runtime-source-check`}
            role="alert"
          >
            {/* The re-check stands beside the verdict, so the list below it takes no row more. */}
            <div className="runtime-source-verdict">
              <p>
                {sourceCheckHeading(model.sourceCheckOrigin)}
                {sourceVerdict(model.sourceCheck.status)}
              </p>
              <button
                type="button"
                disabled={running || props.busyElsewhere || checking || props.dirty}
                onClick={() => void model.recheckSyntax()}
              >
                ตรวจ syntax อีกครั้ง
              </button>
            </div>
            {/* Why the check could not see every file, when it says; not a second time when the error
                line above already says it (a re-check or decision that failed the same way since). */}
            {model.sourceCheck.status !== "FAILED" &&
              model.sourceCheck.message &&
              !model.error.includes(model.sourceCheck.message) && <p>{model.sourceCheck.message}</p>}
            {unchecked.map((line, index) => (
              <p key={`unchecked-${index}`}>{line}</p>
            ))}
            {diagnosticLines(model.sourceCheck)
              .split("\n")
              .filter((line) => line !== "")
              .map((line, index) => (
                <p key={index}>{line}</p>
              ))}
          </div>
        )}
        {/* Why a step the decision leaves off without a word is off, the jars no class path holds and
            where to name a missing entry: under the source check, whose list of what was not sent
            names what a failed step could not be repaired for. */}
        {offNote && <p className="runtime-note-line runtime-off-note">{offNote}</p>}
        {classPath && <p className="runtime-note-line runtime-class-path">{classPath}</p>}
        {hint && <p className="runtime-note-line runtime-entry-hint">{hint}</p>}
        {/* What Test covers informs; it comes after every line that says why a step is off. */}
        {model.coverage && <p className="runtime-note-line">{model.coverage}</p>}
      </div>

      <div className="runtime-terminal">
        <textarea
          ref={attachTerminal}
          className="runtime-output"
          aria-label="Runtime stdout และ stderr"
          readOnly
          spellCheck={false}
          onScroll={() => model.terminal.scrolled()}
        />
        <InputLine model={model} />
        <div className="runtime-terminal-actions">
          <TerminalCopy model={model} />
          {fixOffer?.available === true && model.fixErrorText && (
            <button
              type="button"
              className="runtime-fix-error"
              disabled={running || props.busyElsewhere || checking || props.dirty}
              onClick={model.chooseFixError}
            >
              {fixOffer.label ?? "Fix Error"}
            </button>
          )}
        </div>
      </div>
      <p className="runtime-footer">
        {staticWeb
          ? "เปิดเว็บ HTML/CSS/JavaScript ในเบราว์เซอร์ผ่าน localhost · ไม่ต้อง Build/Test หรือติดตั้ง dependencies · กด Stop เพื่อปิดเว็บ"
          : "Build/Test/Run ใช้เครื่องมือที่ Server เลือกตามชนิดโปรเจกต์ · ติดตั้ง dependencies เป็นขั้นแยก · รันเมื่อยืนยันในหน้าต่างระบบ · ผลและ exit code ยังไม่เป็นคำวินิจฉัยสาเหตุจาก Kovra"}
      </p>

      {model.requirements && (
        <RequirementsDialog
          result={model.requirements}
          projectRoot={project?.root ?? ""}
          checking={checking}
          error={model.dialogError}
          recheck={() => void model.recheckRequirements()}
          close={model.closeRequirements}
          install={() => {
            if (model.requirements?.install_available === true) void model.executeRun("build", false, true);
          }}
          installState={model.installState}
          buildTestRun={() => {
            model.closeRequirements();
            props.onShowOutput();
            press("run", true);
          }}
          buildDisabled={
            running || props.busyElsewhere || props.dirty || checking || refused !== null || !model.allowed("run", true)
          }
          continueAutomatically={model.waitingForDependencies}
          cancelInstall={() => {
            void model.stopRun();
            model.closeRequirements();
          }}
        />
      )}
    </div>
  );
}
