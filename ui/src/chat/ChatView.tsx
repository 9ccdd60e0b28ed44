// The "Agent Chat" tab: one chat session for the life of the view, its history, the line that says
// how far the running turn got, the error area, the composer with its attachments, and the options
// and generation controls. Every request goes through the session; the view only renders the
// session's snapshots and forwards the user's input. Repair turns asked for by the runtime panel are
// sent from here as well (useFixErrorSubmission).

import { useCallback, useEffect, useRef, useState } from "react";
import { AttachedOutputDialog } from "../attachments/AttachedOutputDialog";
import { AttachmentBar } from "../attachments/AttachmentBar";
import { useChatEvidence } from "../attachments/useChatEvidence";
import { invoke, isDesktop } from "../bridge";
import { chooseGeneration, getApiStatus, providerKeyReady, type ApiStatus } from "../connection/api";
import { generationProfiles } from "../connection/profiles";
import { SettingsHost } from "../connection/SettingsHost";
import { errorAdvisory, errorMessage } from "../errors/errorMessage";
import type { ProjectSummary } from "../frame/projectSummary";
import { ChatHistory } from "./ChatHistory";
import { ChatOptionsPanel, GenerationControls, type ChatOptionFlags } from "./ChatOptions";
import type { ChatSnapshot } from "./chatTypes";
import {
  applyNotice,
  composerPlaceholder,
  isPasteRefusal,
  isProjectFolderRequired,
  kMessageLimitBytes,
  kMessageTooLong,
  pasteTooLong,
  phaseWord,
  progressLine,
  proposalActionFlags,
  utf8Length,
  type SourceCheck,
} from "./chatView";
import { Composer } from "./Composer";
import { FixErrorDialog } from "./FixErrorDialog";
import { readyModels } from "./generation";
import { ProjectFolderDialog } from "./ProjectFolderDialog";
import { QuestionProbeDialog } from "./QuestionProbeDialog";
import { CheckOutput } from "../proposal/CheckOutput";
import { ProposalActions } from "../proposal/ProposalActions";
import type { ApplyResult } from "../proposal/plan";
import { ChatSession } from "./turnDriver";
import { useFixErrorSubmission, type FixErrorRequest } from "./useFixErrorSubmission";


export interface ChatViewProps {
  project: ProjectSummary | null;
  fixErrorRequest: FixErrorRequest | null;
  onFixErrorConsumed: (id: string) => void;
  onFixErrorCancelled: (id: string) => void;
  /** The request id of the last applied repair whose run afterwards did not pass. */
  failedRepair?: string | null;
  /** The last applied repair whose run afterwards passed every step it went on to, and those steps. */
  passedRepair?: { repairRequestId: string; steps: string } | null;
  input: string;
  onInputChange: (text: string) => void;
  onReport: (snapshot: ChatSnapshot | null) => void;
  onConnectionStatus: (status: ApiStatus) => void;
  onChooseProject: () => void;
  developerToolsOpen: boolean;
  onToggleDeveloperTools: () => void;
  settingsOpen: boolean;
  setSettingsOpen: (open: boolean) => void;
  /** The question test dialog: opened from the frame's Tools menu, closed here. */
  questionProbeOpen?: boolean;
  setQuestionProbeOpen?: (open: boolean) => void;
  dirtyPaths?: readonly string[];
  onApplying: (applying: boolean) => void;
  onApplied: (result: ApplyResult, repair: boolean, repairRequestId: string | null) => void;
  writeBlocked?: boolean;
  mutationBusy?: boolean;
  runtimeBusy?: boolean;
}

const kInitialFlags: ChatOptionFlags = { webEnabled: true, webRenderEnabled: false, autoApply: true, mode: "auto" };

function fileCount(files: unknown): number {
  if (Array.isArray(files)) return files.length;
  return typeof files === "number" ? files : 0;
}

export function ChatView(props: ChatViewProps) {
  const { project, mutationBusy = false, writeBlocked = false, runtimeBusy = false, dirtyPaths = [] } = props;
  const projectId = project?.id ?? null;
  const [session, setSession] = useState<ChatSession | null>(null);
  const sessionRef = useRef<ChatSession | null>(null);
  const [snapshot, setSnapshot] = useState<ChatSnapshot>(() => new ChatSession().snapshot());
  const [chatSessionId] = useState(() => crypto.randomUUID());
  const [status, setStatusState] = useState<ApiStatus | null>(null);
  const [localError, setLocalError] = useState("");
  const [localNotice, setLocalNotice] = useState("");
  const [generationBusy, setGenerationBusyState] = useState(false);
  const generationBusyRef = useRef(false);
  const [flags, setFlagsState] = useState(kInitialFlags);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [outputId, setOutputId] = useState<string | null>(null);
  const [folderDialogOpen, setFolderDialogOpen] = useState(false);
  const [applied, setApplied] = useState<ReadonlyMap<string, number>>(new Map());
  const [sourceChecks, setSourceChecks] = useState<ReadonlyMap<string, SourceCheck>>(new Map());
  const [lastChecked, setLastChecked] = useState<string | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [now, setNow] = useState(() => performance.now());
  const autoApplyAfter = useRef(Number.POSITIVE_INFINITY);
  const modelAtSend = useRef("");
  const inputRef = useRef(props.input);
  inputRef.current = props.input;
  const latestProps = useRef(props);
  latestProps.current = props;

  const statusRef = useRef<ApiStatus | null>(null);
  const setStatus = useCallback((next: ApiStatus) => {
    const previous = statusRef.current;
    statusRef.current = next;
    setStatusState(next);
    // A failed setting action (a model choice that could not reach the old server) describes nothing
    // the user can still act on once another server is stored. The last turn's lines stay as they
    // were: they say how that turn ended, and nothing has started since.
    if (previous !== null && previous.settings.origin !== next.settings.origin) setLocalError("");
    latestProps.current.onConnectionStatus(next);
  }, []);
  const setGenerationBusy = (busy: boolean) => {
    generationBusyRef.current = busy;
    setGenerationBusyState(busy);
  };
  const setFlags = (change: Partial<ChatOptionFlags>) => setFlagsState((current) => ({ ...current, ...change }));
  const describe = (failure: unknown) => errorMessage(failure, status?.model ?? "");

  // One session for the life of the view; its snapshots go to the frame's usage panel as well.
  useEffect(() => {
    let promptSeen: string | null = null;
    const created = new ChatSession(undefined, (next) => {
      // A question from the service starts with an empty composer.
      if (next.prompt !== null && next.prompt !== promptSeen) latestProps.current.onInputChange("");
      promptSeen = next.prompt;
      setSnapshot(next);
      latestProps.current.onReport(next);
    });
    sessionRef.current = created;
    setSession(created);
    latestProps.current.onReport(null);
    return () => {
      created.dispose();
      if (sessionRef.current === created) sessionRef.current = null;
    };
  }, []);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    getApiStatus()
      .then((reply) => live && setStatus(reply))
      .catch((failure) => live && setLocalError(errorMessage(failure)));
    return () => {
      live = false;
    };
  }, [setStatus]);

  const questionPending = snapshot.prompt !== null;
  const blocked = snapshot.blockedRequest !== null;
  const busy = snapshot.busy || mutationBusy;
  const ready = !generationBusy && isDesktop && status?.kovraKey === true && status?.providerKey === true;
  const evidenceBlocked = busy || questionPending || blocked;
  const scopeId = projectId ?? status?.workspaceId ?? null;

  const evidence = useChatEvidence({
    scopeId,
    projectOpen: project !== null,
    blocked: evidenceBlocked,
    setError: setLocalError,
    describe,
  });

  const markSend = () => {
    const highest = Math.max(0, ...(sessionRef.current?.snapshot().entries.map((entry) => entry.id) ?? []));
    autoApplyAfter.current = flags.autoApply ? highest : Number.POSITIVE_INFINITY;
  };

  const fixError = useFixErrorSubmission({
    request: props.fixErrorRequest,
    projectId,
    status,
    session,
    snapshot,
    chatSessionId,
    writeBlocked,
    hasDirtyDocuments: dirtyPaths.length > 0,
    webEnabled: flags.webEnabled,
    webRenderEnabled: flags.webEnabled && flags.webRenderEnabled,
    setStatus,
    setGenerationBusy,
    setModelAtSend: (model) => (modelAtSend.current = model),
    markSend,
    clearLocalError: () => setLocalError(""),
    onFixErrorConsumed: props.onFixErrorConsumed,
    onFixErrorCancelled: props.onFixErrorCancelled,
    closeOptions: () => setOptionsOpen(false),
  });

  useEffect(() => {
    if (isProjectFolderRequired(snapshot.error)) setFolderDialogOpen(true);
  }, [snapshot.error]);

  // The message-too-long line is true only while the box holds more than the limit: once the box's
  // text is within the limit again, it goes. A refused paste is another matter: the keys typed after
  // it do not make it untrue, and a user typing on must still find out why the paste never landed.
  useEffect(() => {
    setLocalError((current) =>
      current === kMessageTooLong && utf8Length(props.input) <= kMessageLimitBytes ? "" : current,
    );
  }, [props.input]);

  // The seconds in the current phase move while a turn runs.
  useEffect(() => {
    if (!snapshot.busy) return;
    setNow(performance.now());
    const timer = setInterval(() => setNow(performance.now()), 250);
    return () => clearInterval(timer);
  }, [snapshot.busy]);

  const send = async () => {
    setOptionsOpen(false);
    const current = sessionRef.current;
    const text = inputRef.current;
    if (!current || generationBusyRef.current || evidence.loading || evidence.nativePasting) return;
    const state = current.snapshot();
    const pending = state.prompt !== null;
    if (!text.trim() || (state.busy && !pending) || !ready || state.blockedRequest !== null) return;
    setLocalError("");
    if (utf8Length(text) > kMessageLimitBytes) {
      setLocalError(kMessageTooLong);
      return;
    }
    if (pending) {
      try {
        current.submitReply(text);
        props.onInputChange("");
      } catch (failure) {
        setLocalError(describe(failure));
      }
      return;
    }
    modelAtSend.current = status?.model ?? "";
    fixError.noteNormalSend();
    markSend();
    const attached = evidence.forSend();
    let succeeded = false;
    try {
      await current.send(text, projectId ?? status?.workspaceId ?? "", chatSessionId, {
        model: status?.model ?? "",
        effort: status?.settings.effort ?? "",
        mode: flags.mode,
        webEnabled: flags.webEnabled,
        webRenderEnabled: flags.webEnabled && flags.webRenderEnabled,
        ...attached.fields,
      });
      succeeded = sessionRef.current === current && current.snapshot().error === null;
      // The user may have started a new text while the turn ran; that one stays.
      if (succeeded && inputRef.current === text) latestProps.current.onInputChange("");
    } catch (failure) {
      if (sessionRef.current === current) setLocalError(errorMessage(failure, modelAtSend.current));
    } finally {
      attached.settle(succeeded);
    }
  };

  const changeGeneration = async (profile: string, effort?: string) => {
    if (generationBusyRef.current || sessionRef.current?.snapshot().busy) return;
    setGenerationBusy(true);
    setLocalError("");
    try {
      setStatus(await chooseGeneration(profile, effort ?? null));
    } catch (failure) {
      setLocalError(describe(failure));
    } finally {
      setGenerationBusy(false);
    }
  };

  const chooseModel = (profileId: string) => {
    const profile = generationProfiles.find((entry) => entry.id === profileId);
    if (!profile) return;
    if (!providerKeyReady(status, profile.provider)) {
      setLocalError(`ตั้ง API Key ของ ${profile.providerLabel} ใน Setting เพื่อใช้ ${profile.modelLabel}`);
      props.setSettingsOpen(true);
      return;
    }
    void changeGeneration(profile.id);
  };

  const recordSourceCheck = (proposalId: string, check: SourceCheck) => {
    setSourceChecks((current) => new Map(current).set(proposalId, check));
    setLastChecked(proposalId);
  };

  /** Records an apply result of a proposal and hands it to the frame. */
  const recordApplied = (proposalId: string, result: ApplyResult) => {
    fixError.noteApplied(proposalId);
    if (result.status === "APPLIED") {
      setApplied((current) => new Map(current).set(proposalId, fileCount(result.files)));
    }
    if (result.sourceCheck) recordSourceCheck(proposalId, result.sourceCheck);
    props.onApplied(result, fixError.isRepairProposal(proposalId), fixError.repairRequestFor(proposalId));
  };

  const recheckSyntax = async (proposalId: string) => {
    if (!projectId || busy || writeBlocked || runtimeBusy || rechecking) return;
    setRechecking(true);
    props.onApplying(true);
    try {
      const reply = await invoke<SourceCheck>("check_saved_project", { projectId });
      if (latestProps.current.project?.id !== projectId) return;
      // The re-check saved nothing: the notice keeps the count of files the proposal's Apply saved
      // and takes only the new check.
      recordSourceCheck(proposalId, reply);
      const result: ApplyResult = { status: "APPLIED", projectId, issueId: proposalId, files: [], sourceCheck: reply };
      props.onApplied(result, fixError.isRepairProposal(proposalId), fixError.repairRequestFor(proposalId));
    } catch (failure) {
      setLocalError(describe(failure));
    } finally {
      setRechecking(false);
      latestProps.current.onApplying(false);
    }
  };

  const appliedNotice = (proposalId: string): string | null => {
    const files = applied.get(proposalId);
    if (files === undefined) return null;
    const repair = fixError.isRepairProposal(proposalId);
    const request = fixError.repairRequestFor(proposalId);
    const runFailed = repair && props.failedRepair != null && request === props.failedRepair;
    const passed = repair && request !== null && props.passedRepair?.repairRequestId === request ? props.passedRepair.steps : "";
    return applyNotice(files, sourceChecks.get(proposalId), repair, runFailed, passed);
  };

  const sessionError = snapshot.error !== null && snapshot.error !== undefined ? snapshot.error : null;
  const errorLine = localError || (sessionError ? errorMessage(sessionError, modelAtSend.current) : "");
  const advisory = !localError && sessionError ? errorAdvisory(sessionError) : "";
  const recheckProposal = lastChecked && sourceChecks.get(lastChecked)?.status === "INCOMPLETE" ? lastChecked : null;
  const sendDisabled =
    !ready || !props.input.trim() || (busy && !questionPending) || blocked || evidence.loading || evidence.nativePasting;

  return (
    <div className="chat-view">
      <ChatHistory
        entries={snapshot.entries}
        projectOpen={project !== null}
        appliedNotice={appliedNotice}
        isApplied={(proposalId) => applied.has(proposalId)}
        recheckProposal={recheckProposal}
        recheckDisabled={busy || writeBlocked || runtimeBusy || rechecking}
        onRecheck={(proposalId) => void recheckSyntax(proposalId)}
        renderProposalActions={(entry) =>
          projectId && (
            <>
              <ProposalActions
                proposalId={entry.proposalId}
                projectId={projectId}
                {...proposalActionFlags(entry, {
                  autoApply: flags.autoApply,
                  autoApplyAfter: autoApplyAfter.current,
                  busy,
                  writeBlocked,
                })}
                runtimeBusy={runtimeBusy}
                dirtyPaths={dirtyPaths}
                onApplying={props.onApplying}
                onApplied={(result) => recordApplied(entry.proposalId, result)}
              />
              <CheckOutput proposalId={entry.proposalId} health={entry.health} />
            </>
          )
        }
        outputDisabled={busy}
        running={runtimeBusy}
        onOpenOutput={setOutputId}
        onError={(failure) => setLocalError(describe(failure))}
      />

      <div className="chat-progress">
        <p role="status" aria-label="ขั้นตอนคำขอ Kovra" title="ขั้นตอนคำขอ Kovra">
          {progressLine(snapshot, mutationBusy, now)}
        </p>
        <span className="phase-word">{phaseWord(snapshot)}</span>
      </div>

      {localNotice && <p className="chat-notice">{localNotice}</p>}
      {errorLine && (
        <p className="chat-error" role="alert">
          {errorLine}
        </p>
      )}
      {advisory && <p className="runtime-note">{advisory}</p>}

      {snapshot.blockedRequest && (
        <div className="blocked-request" role="status">
          <p>{snapshot.blockedRequest.message}</p>
          <button
            type="button"
            onClick={() => {
              try {
                props.onInputChange(sessionRef.current?.reviseBlockedRequest() ?? "");
                setLocalError("");
              } catch (failure) {
                setLocalError(describe(failure));
              }
            }}
          >
            กลับไปแก้ข้อความเดิม
          </button>
          <button
            type="button"
            onClick={() => {
              try {
                sessionRef.current?.cancelBlockedRequest();
                props.onInputChange("");
                setLocalError("");
              } catch (failure) {
                setLocalError(describe(failure));
              }
            }}
          >
            ยกเลิกคำขอนี้
          </button>
        </div>
      )}

      <AttachmentBar evidence={evidence} blocked={evidenceBlocked} />
      <Composer
        value={props.input}
        onChange={props.onInputChange}
        placeholder={composerPlaceholder(questionPending, ready, generationBusy && status ? status.settings.origin : null)}
        disabled={!ready || (busy && !questionPending) || blocked || evidence.loading}
        showCancel={busy && !questionPending}
        sendDisabled={sendDisabled}
        onSend={() => void send()}
        onCancel={() => sessionRef.current?.cancel()}
        evidence={evidence}
        evidenceBlocked={evidenceBlocked}
        attachDisabled={!isDesktop || !scopeId || evidenceBlocked || evidence.loading || evidence.nativePasting}
        developerToolsOpen={props.developerToolsOpen}
        onToggleDeveloperTools={props.onToggleDeveloperTools}
        onPasteRefused={(bytes) => setLocalError(pasteTooLong(bytes))}
        onPasteLanded={() => setLocalError((current) => (isPasteRefusal(current) ? "" : current))}
      />

      <div className="chat-controls">
        <ChatOptionsPanel
          open={optionsOpen}
          setOpen={setOptionsOpen}
          flags={flags}
          setFlags={setFlags}
          busy={busy}
          writeBlocked={writeBlocked}
          autoFixChecked={fixError.autoFixChecked}
          autoFixDisabled={busy || writeBlocked || fixError.sending}
          onAutoFixChange={fixError.setAutomatic}
        />
        <GenerationControls
          status={status}
          session={snapshot}
          mode={flags.mode}
          setMode={(mode) => setFlags({ mode })}
          busy={busy}
          generationBusy={generationBusy}
          repairRound={fixError.repairRound}
          onChooseModel={chooseModel}
          onChooseEffort={(effort) => {
            const profile = status?.settings.profile;
            if (profile) void changeGeneration(profile, effort);
          }}
        />
      </div>

      {outputId && (
        <AttachedOutputDialog
          id={outputId}
          onClose={() => setOutputId(null)}
          onSaved={(path) => {
            setOutputId(null);
            setLocalNotice(`บันทึกไฟล์ผลลัพธ์ใหม่แล้ว: ${path}`);
          }}
        />
      )}
      {fixError.dialogOpen && (
        <FixErrorDialog
          selection={fixError.selection}
          models={readyModels(status)}
          locked={fixError.locked}
          busy={snapshot.busy || fixError.sending || writeBlocked}
          error={fixError.dialogError}
          hasRequest={fixError.hasRequest}
          change={fixError.change}
          confirm={fixError.confirm}
          edit={fixError.edit}
          close={fixError.close}
        />
      )}
      {folderDialogOpen && (
        <ProjectFolderDialog onClose={() => setFolderDialogOpen(false)} onChooseProject={props.onChooseProject} />
      )}
      {props.settingsOpen && (
        <SettingsHost status={status} onStatus={setStatus} close={() => props.setSettingsOpen(false)} />
      )}
      <QuestionProbeDialog
        open={props.questionProbeOpen === true}
        status={status}
        close={() => props.setQuestionProbeOpen?.(false)}
        compare={(question) => {
          props.onInputChange(question);
          props.setQuestionProbeOpen?.(false);
        }}
      />
    </div>
  );
}
