// The root of the page: window layout, the open project, the open documents, the two notice lines,
// the start-up check, the guard of unsaved drafts and the ordered exit. The menus, the Project Space
// list and the status bar are drawn by components of their own; this file owns their state and actions.
//
// Several values are kept twice: as React state for drawing and as a ref that code resuming after a
// wait reads. A late answer for a project that is no longer current, or for an open that a newer
// open replaced, is dropped by comparing those refs.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import {
  exportRawProject,
  importRawProject,
  invoke,
  isDesktop,
  openProject,
  readProjectFile,
  rescanProject,
  type AppInfo,
} from "../bridge";
import { ChatView } from "../chat/ChatView";
import type { ChatSnapshot } from "../chat/chatTypes";
import type { FixErrorRequest } from "../chat/useFixErrorSubmission";
import type { ApiStatus } from "../connection/api";
import {
  closeDocument,
  documentKey,
  editDocument,
  isDirty,
  openDocument,
  type OpenDocument,
  type ProjectFileReply,
} from "../editor/documents";
import { argumentFailureText } from "../errors/argumentFailure";
import { errorMessage } from "../errors/errorMessage";
import { RuntimePanel } from "../runtime/RuntimePanel";
import { useSyncedState } from "../useSyncedState";
import { useWindowEvent } from "../useWindowEvent";
import { refreshAfterApply, type RepairVerification } from "./applyRefresh";
import { AboutDialog, DraftConfirmDialog, ExitDialog, type DraftConfirm } from "./dialogs";
import { exportNotice } from "./exportNotice";
import { markUnsavedDrafts, takeDraftsLostNotice } from "./draftLoss";
import { Icon } from "./Icon";
import { MainMenu } from "./MainMenu";
import { isProjectSummary, type ProjectSummary } from "./projectSummary";
import { ProjectSpaceList } from "./ProjectSpaceList";
import { StatusBar } from "./StatusBar";
import { TokenHistoryDialog } from "./TokenHistoryDialog";
import { UsagePanel } from "./UsagePanel";
import { useAppStart } from "./useAppStart";
import { useDocumentSave } from "./useDocumentSave";
import { useOpenFailureNotice } from "./useOpenFailureNotice";

const EditorSurface = lazy(() => import("../editor/EditorSurface"));

// Shown until the native side has told its own version.
const kFallbackBuildVersion = "0.4.97";

/** A rejection's own message when it is a record with one, else its text form. */
function recordMessage(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return argumentFailureText(failure) ?? String(failure);
}

function lastSegment(path: string): string {
  const parts = path.split("/");
  return parts[parts.length - 1] || path;
}

export function ApplicationFrame() {
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [project, setProject] = useState<ProjectSummary | null>(null);
  const currentProjectId = useRef<string | null>(null);
  const [projectEpoch, setProjectEpoch] = useState(0);
  const [sourceEpoch, setSourceEpoch] = useState(0);
  const openSequence = useRef(0);
  const [activeTab, setActiveTab, activeTabRef] = useSyncedState<string>("chat");
  const [editorMode, setEditorMode] = useState<"edit" | "diff">("edit");
  const [usageVisible, setUsageVisible] = useState(true);
  const [developerPanelOpen, setDeveloperPanelOpen] = useState(false);
  // Made by the refresh after an applied repair; the runtime panel takes it once.
  const [repairVerification, setRepairVerification] = useState<RepairVerification | null>(null);
  // The last repair request the user abandoned in the chat; the runtime panel drops its continuation.
  const [repairCancellation, setRepairCancellation] = useState<string | null>(null);
  // The last repair request the chat sent; only then does the runtime panel say that it was sent.
  const [repairSent, setRepairSent] = useState<string | null>(null);
  // The request id of the last applied repair whose run afterwards did not pass.
  const [failedRepair, setFailedRepair] = useState<string | null>(null);
  // The last applied repair whose run afterwards passed, with the steps that passed.
  const [passedRepair, setPassedRepair] = useState<{ repairRequestId: string; steps: string } | null>(null);
  const [projectBusy, setProjectBusy, projectBusyRef] = useSyncedState(false);
  const [saving, setSaving, savingRef] = useSyncedState(false);
  const [runtimeBusy, setRuntimeBusy, runtimeBusyRef] = useSyncedState(false);
  const [chatBusy, setChatBusy, chatBusyRef] = useSyncedState(false);
  const [chatReport, setChatReport] = useState<ChatSnapshot | null>(null);
  const [tokenHistoryOpen, setTokenHistoryOpen] = useState(false);
  // A page reloaded after a crash that took unsaved drafts with it says so first.
  const [errorNotice, setErrorNotice] = useState(() => takeDraftsLostNotice() ?? "");
  const [statusNotice, setStatusNotice] = useState("");
  const [fileFilter, setFileFilter] = useState("");
  const [chatInput, setChatInput] = useState("");
  const [fixErrorRequest, setFixErrorRequest] = useState<FixErrorRequest | null>(null);
  const [connectionStatus, setConnectionStatus] = useState<ApiStatus | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [questionProbeOpen, setQuestionProbeOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [exitDialogOpen, setExitDialogOpen] = useState(false);
  const [exitBusy, setExitBusy] = useState(false);
  const [exitError, setExitError] = useState("");
  const exitInFlight = useRef(false);
  const [draftConfirm, setDraftConfirm] = useState<DraftConfirm | null>(null);
  const [documents, setDocuments, documentsRef] = useSyncedState<readonly OpenDocument[]>([]);

  const model = connectionStatus?.model ?? "";
  const failureText = (failure: unknown) => errorMessage(failure, model);
  const dirtyDocuments = documents.filter(isDirty);
  const anyDirty = dirtyDocuments.length > 0;
  useEffect(() => markUnsavedDrafts(anyDirty), [anyDirty]);
  const activeDocument = documents.find((document) => document.key === activeTab) ?? null;

  // ---- documents -------------------------------------------------------------------------------

  const { saveCancellable, saveDocuments, cancelSave } = useDocumentSave({
    savingRef,
    setSaving,
    documents,
    documentsRef,
    setDocuments,
    otherWorkBusy: () => runtimeBusyRef.current || chatBusyRef.current,
    onWritten: () => setSourceEpoch((epoch) => epoch + 1),
    setErrorNotice,
    setStatusNotice,
    failureText,
  });


  const saveActiveDocument = () => saveDocuments([activeTabRef.current]);
  const noteOpenFailure = useOpenFailureNotice(project, errorNotice, setErrorNotice, failureText);

  const openProjectFile = async (path: string) => {
    const projectId = currentProjectId.current;
    if (!projectId) return;
    const key = documentKey(projectId, path);
    if (documentsRef.current.some((document) => document.key === key)) {
      openSequence.current += 1;
      setActiveTab(key);
      return;
    }
    const sequence = ++openSequence.current;
    // A tab the user picks while the file is read keeps the focus; the file then opens beside it.
    const tabAtStart = activeTabRef.current;
    setErrorNotice("");
    // "Saved" or "save failed, the draft stays" speak of the file in view; beside another file they
    // would read as its own.
    setStatusNotice("");
    const stillWanted = () => currentProjectId.current === projectId && openSequence.current === sequence;
    let reply: ProjectFileReply;
    try {
      reply = (await readProjectFile(projectId, path)) as ProjectFileReply;
    } catch (failure) {
      // The tab in view may be another file's: the notice names the file it is about.
      if (stillWanted()) noteOpenFailure(projectId, path, failure);
      return;
    }
    if (!stillWanted()) return;
    try {
      setDocuments(openDocument(documentsRef.current, projectId, reply));
      if (activeTabRef.current === tabAtStart) {
        setActiveTab(documentKey(projectId, reply.path));
        setEditorMode("edit");
      }
    } catch (failure) {
      setErrorNotice(String(failure));
    }
  };

  const updateDraft = useCallback(
    (key: string, content: string) => setDocuments(editDocument(documentsRef.current, key, content)),
    [setDocuments, documentsRef],
  );

  const closeDocumentTab = (key: string, force: boolean) => {
    try {
      const remaining = closeDocument(documentsRef.current, key, force);
      setDocuments(remaining);
      if (activeTabRef.current === key) {
        setActiveTab(remaining.length > 0 ? remaining[remaining.length - 1].key : "chat");
      }
    } catch (failure) {
      setErrorNotice(String(failure));
    }
  };

  const askToDiscardDrafts = (message: string, action: () => void, saveKeys?: string[]) => {
    setDraftConfirm({
      message,
      action,
      saveKeys: saveKeys ?? documentsRef.current.filter(isDirty).map((document) => document.key),
    });
  };

  const requestCloseDocument = (document: OpenDocument) => {
    if (!isDirty(document)) {
      closeDocumentTab(document.key, false);
      return;
    }
    askToDiscardDrafts(`ปิด ${document.path} จะทิ้งร่างของไฟล์นี้`, () => closeDocumentTab(document.key, true), [
      document.key,
    ]);
  };

  const requestRevertDocument = () => {
    const document = documentsRef.current.find((item) => item.key === activeTabRef.current);
    if (!document) return;
    askToDiscardDrafts(
      `คืน ${document.path} เป็นเนื้อหาตอนเปิดไฟล์`,
      () => {
        const current = documentsRef.current.find((item) => item.key === document.key);
        if (current) setDocuments(editDocument(documentsRef.current, current.key, current.original));
      },
      [],
    );
  };

  // ---- project actions -------------------------------------------------------------------------

  const switchToProject = (summary: ProjectSummary) => {
    currentProjectId.current = summary.id;
    openSequence.current += 1;
    setProject(summary);
    setProjectEpoch((epoch) => epoch + 1);
    setChatReport(null);
    setChatBusy(false);
    setFixErrorRequest(null);
    setRepairVerification(null);
    setDocuments([]);
    setActiveTab("chat");
    setEditorMode("edit");
    setFileFilter("");
  };

  const runOpenProject = async () => {
    setProjectBusy(true);
    setErrorNotice("");
    try {
      const reply = await openProject();
      if (!isProjectSummary(reply)) return;
      const hadProject = currentProjectId.current !== null;
      switchToProject(reply);
      setSourceEpoch((epoch) => epoch + 1);
      if (hadProject) setChatInput("");
      setStatusNotice("");
    } catch (failure) {
      setErrorNotice(failureText(failure));
    } finally {
      setProjectBusy(false);
    }
  };

  /** A project switch is ignored while a save, a run or another project action is busy: then nothing
   * is asked either, since the question would only precede a refusal. */
  const projectSwitchBlocked = () => savingRef.current || runtimeBusyRef.current || projectBusyRef.current;

  const requestOpenProject = () => {
    if (projectSwitchBlocked()) return;
    if (documentsRef.current.some(isDirty)) {
      askToDiscardDrafts("เปลี่ยนโปรเจกต์จะทิ้งร่างทั้งหมดเมื่อเลือกโฟลเดอร์ใหม่", () => void runOpenProject());
    } else {
      void runOpenProject();
    }
  };

  const runImport = async () => {
    if (projectSwitchBlocked()) return;
    setProjectBusy(true);
    setErrorNotice("");
    try {
      const reply = (await importRawProject()) as { project?: unknown; files?: unknown } | null;
      if (!reply || !isProjectSummary(reply.project)) return;
      switchToProject(reply.project);
      setChatInput("");
      setSourceEpoch((epoch) => epoch + 1);
      const count = Array.isArray(reply.files) ? reply.files.length : 0;
      setStatusNotice(`นำเข้าแล้ว ${count} ไฟล์ · พร้อมตรวจหรือเปิดใช้งาน`);
    } catch (failure) {
      setErrorNotice(recordMessage(failure));
    } finally {
      setProjectBusy(false);
    }
  };

  const requestImport = () => {
    if (projectSwitchBlocked()) return;
    if (documentsRef.current.some(isDirty)) {
      askToDiscardDrafts("นำเข้าโปรเจกต์จะปิดร่างไฟล์ที่ยังไม่ได้บันทึก", () => void runImport());
    } else {
      void runImport();
    }
  };

  const requestExport = async () => {
    if (documentsRef.current.some(isDirty)) {
      setStatusNotice("กรุณา Save / Save All ก่อนส่งออกต้นร่าง เพื่อรวมการแก้ไขล่าสุด");
      return;
    }
    const projectId = currentProjectId.current;
    if (!projectId || projectBusyRef.current || savingRef.current || runtimeBusyRef.current) return;
    setProjectBusy(true);
    setStatusNotice("");
    // The export's outcome, failure included, goes to the status line; an older failure left on the
    // error line would read as the export's.
    setErrorNotice("");
    try {
      const reply = (await exportRawProject(projectId)) as { files?: unknown; path?: unknown; left_out?: unknown } | null;
      if (reply) setStatusNotice(exportNotice(reply));
    } catch (failure) {
      setStatusNotice(recordMessage(failure));
    } finally {
      setProjectBusy(false);
    }
  };

  const runRescan = async () => {
    setProjectBusy(true);
    setErrorNotice("");
    try {
      const reply = await rescanProject();
      if (isProjectSummary(reply) && reply.id === currentProjectId.current) setProject(reply);
    } catch (failure) {
      setErrorNotice(failureText(failure));
    } finally {
      setProjectBusy(false);
    }
  };

  // ---- exit ------------------------------------------------------------------------------------

  const confirmExit = async () => {
    exitInFlight.current = true;
    setExitBusy(true);
    setExitError("");
    setExitDialogOpen(true);
    try {
      await invoke<null>("confirm_app_exit");
      // The native side ends the process; nothing more happens on this page.
    } catch (failure) {
      setExitError(failureText(failure));
      exitInFlight.current = false;
      setExitBusy(false);
    }
  };

  const requestExit = async () => {
    if (exitInFlight.current) return;
    if (!documentsRef.current.some(isDirty)) {
      await confirmExit();
      return;
    }
    exitInFlight.current = true;
    setExitBusy(true);
    setExitError("");
    try {
      // Stop every run and request first, so no write lands after the user agreed to leave.
      await invoke<null>("prepare_app_exit");
      setExitDialogOpen(false);
      askToDiscardDrafts("ปิดแอปจะทิ้งร่างที่ยังไม่บันทึกทั้งหมด", () => void confirmExit());
    } catch (failure) {
      setExitError(failureText(failure));
    } finally {
      exitInFlight.current = false;
      setExitBusy(false);
    }
  };

  // ---- start-up and page-wide handlers ---------------------------------------------------------

  useAppStart(setAppInfo, setErrorNotice);

  // The handlers read the latest closures through this ref, so they are installed once.
  const latest = useRef({ saveActiveDocument, anyBusy: false });
  latest.current = {
    saveActiveDocument,
    anyBusy: documents.some(isDirty) || saving || runtimeBusy,
  };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "s") return;
      event.preventDefault();
      event.stopPropagation();
      if (documentsRef.current.some((document) => document.key === activeTabRef.current)) {
        void latest.current.saveActiveDocument();
      } else {
        setStatusNotice("ยังไม่มีไฟล์ที่เปิดอยู่");
      }
    };
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!latest.current.anyBusy) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("beforeunload", onBeforeUnload);
    };
  }, [documentsRef, activeTabRef]);

  useWindowEvent(
    "app-close-requested",
    () => {
      setExitError("");
      setExitDialogOpen(true);
    },
    (failure) => setErrorNotice(errorMessage(failure)),
  );

  // ---- drawing ---------------------------------------------------------------------------------

  const projectActionsOff = !isDesktop || projectBusy || saving || runtimeBusy;
  // While a turn runs without a question, the composer still holds the text that turn sent.
  const unsentMessage = chatBusy && !chatReport?.prompt ? "" : chatInput;
  const draftPaths = new Set(
    dirtyDocuments.filter((document) => document.projectId === project?.id).map((document) => document.path),
  );

  return (
    <div className={`app-frame${usageVisible ? "" : " no-usage"}`}>
      <header className="top-bar">
        <span className="product-mark">KOVRA</span>
        <span className="top-divider" aria-hidden="true" />
        <MainMenu
          projectActionsOff={projectActionsOff}
          hasProject={project !== null}
          activeDocument={activeDocument}
          anyDirty={anyDirty}
          saving={saving}
          runtimeBusy={runtimeBusy}
          chatBusy={chatBusy}
          usageVisible={usageVisible}
          onOpenProject={requestOpenProject}
          onImport={requestImport}
          onExport={() => void requestExport()}
          onSave={() => void saveActiveDocument()}
          onSaveAll={() => void saveDocuments(dirtyDocuments.map((document) => document.key))}
          onExit={() => {
            setExitError("");
            setExitDialogOpen(true);
          }}
          onRevert={requestRevertDocument}
          onCloseDocument={requestCloseDocument}
          onSettings={() => {
            setActiveTab("chat");
            setSettingsOpen(true);
          }}
          onQuestionProbe={() => {
            setActiveTab("chat");
            setQuestionProbeOpen(true);
          }}
          onToggleDeveloperPanel={() => setDeveloperPanelOpen((open) => !open)}
          onToggleUsage={() => setUsageVisible((visible) => !visible)}
          onAbout={() => setAboutOpen(true)}
        />
        <span className="build-tag">PREVIEW {appInfo?.version ?? kFallbackBuildVersion}</span>
      </header>

      <ProjectSpaceList
        project={project}
        openDisabled={projectActionsOff}
        rescanDisabled={projectBusy || saving || runtimeBusy}
        filesDisabled={saving}
        filter={fileFilter}
        onFilterChange={setFileFilter}
        activePath={activeDocument?.path}
        draftPaths={draftPaths}
        onOpenProject={requestOpenProject}
        onRescan={() => void runRescan()}
        onOpenFile={(path) => void openProjectFile(path)}
      />

      <main className="workspace">
        <div className="tab-strip" role="tablist" aria-label="Workspace tabs">
          <button
            type="button"
            role="tab"
            className="tab"
            aria-selected={activeTab === "chat"}
            disabled={saving}
            onClick={() => setActiveTab("chat")}
          >
            <Icon name="chat" />
            Agent Chat
          </button>
          {documents.map((document) => (
            <div key={document.key} className={`tab document-tab${activeTab === document.key ? " selected" : ""}`}>
              <button
                type="button"
                role="tab"
                className="tab-label"
                aria-selected={activeTab === document.key}
                aria-label={document.path}
                title={document.path}
                disabled={saving}
                onClick={() => setActiveTab(document.key)}
              >
                <Icon name="code" />
                <span className="tab-name">{lastSegment(document.path)}</span>
                {isDirty(document) && <span className="draft-dot" role="img" aria-label="ร่างยังไม่บันทึก" />}
              </button>
              <button
                type="button"
                className="tab-close"
                aria-label={`ปิด ${document.path}`}
                onClick={() => requestCloseDocument(document)}
              >
                <Icon name="close" size={12} />
              </button>
            </div>
          ))}
          <span className="tab-spacer" />
        </div>

        {activeDocument && (
          <div className="editor-toolbar">
            <span className="toolbar-path" title={activeDocument.path}>
              {activeDocument.path}
            </span>
            <span className="toolbar-state">{isDirty(activeDocument) ? "ร่างยังไม่บันทึก" : "ต้นฉบับ"}</span>
            <button type="button" aria-pressed={editorMode === "edit"} onClick={() => setEditorMode("edit")}>
              Editor
            </button>
            <button type="button" aria-pressed={editorMode === "diff"} onClick={() => setEditorMode("diff")}>
              Diff
            </button>
            <button type="button" disabled={!isDirty(activeDocument)} onClick={requestRevertDocument}>
              คืนต้นฉบับ
            </button>
            <button
              type="button"
              disabled={!isDirty(activeDocument) || saving || runtimeBusy || chatBusy}
              onClick={() => void saveActiveDocument()}
            >
              Save
            </button>
            <button
              type="button"
              className="developer-toggle"
              aria-label={developerPanelOpen ? "ซ่อน Terminal / Output" : "เปิด Terminal / Output"}
              title="เครื่องมือนักพัฒนา · Terminal / Output"
              aria-controls="developer-panel"
              aria-expanded={developerPanelOpen}
              onClick={() => setDeveloperPanelOpen((open) => !open)}
            >
              {developerPanelOpen ? "[−]" : "[+]"}
            </button>
          </div>
        )}

        <div className="notice-bar">
          {errorNotice && (
            <p className="notice notice-error" role="alert">
              {errorNotice}
            </p>
          )}
          {statusNotice && (
            <p className="notice notice-status" role="status">
              {statusNotice}
            </p>
          )}
          {saveCancellable && (
            <p className="notice notice-save">
              <button type="button" onClick={cancelSave}>
                ยกเลิก Save
              </button>
            </p>
          )}
        </div>

        <div className="content-area">
          <section className="chat-area" aria-label="Agent Chat" hidden={activeTab !== "chat"}>
            <ChatView
              key={`${project?.id ?? "unbound"}:${projectEpoch}`}
              project={project}
              fixErrorRequest={fixErrorRequest}
              onFixErrorConsumed={(id) => {
                setFixErrorRequest(null);
                setRepairSent(id);
              }}
              failedRepair={failedRepair}
              passedRepair={passedRepair}
              onFixErrorCancelled={(id) => {
                setRepairCancellation(id);
                setFixErrorRequest(null);
              }}
              input={chatInput}
              onInputChange={setChatInput}
              onReport={(report) => {
                setChatReport(report);
                setChatBusy(report?.busy ?? false);
              }}
              onConnectionStatus={setConnectionStatus}
              onChooseProject={requestOpenProject}
              developerToolsOpen={developerPanelOpen}
              onToggleDeveloperTools={() => setDeveloperPanelOpen((open) => !open)}
              settingsOpen={settingsOpen}
              setSettingsOpen={setSettingsOpen}
              questionProbeOpen={questionProbeOpen}
              setQuestionProbeOpen={setQuestionProbeOpen}
              dirtyPaths={dirtyDocuments.map((document) => document.path)}
              onApplying={setSaving}
              onApplied={(result, verifySources, repairRequestId) =>
                void refreshAfterApply(
                  {
                    currentProjectId,
                    documents: documentsRef,
                    setDocuments,
                    setProject,
                    raiseSourceEpoch: () => setSourceEpoch((epoch) => epoch + 1),
                    setErrorNotice,
                    setStatusNotice,
                    verify: (verification) => {
                      setDeveloperPanelOpen(true);
                      setRepairVerification(verification);
                    },
                    failureText,
                  },
                  result,
                  verifySources,
                  repairRequestId,
                )
              }
              writeBlocked={runtimeBusy || projectBusy || saving}
              mutationBusy={saving}
              runtimeBusy={runtimeBusy}
            />
          </section>
          {documents.length > 0 && (
            <Suspense fallback={<p className="editor-loading">กำลังเปิด Editor…</p>}>
              <EditorSurface
                documents={documents}
                activeKey={activeDocument ? activeDocument.key : null}
                mode={editorMode}
                onChange={updateDraft}
                onSaveUnavailable={() => void saveActiveDocument()}
                visible={activeTab !== "chat"}
              />
            </Suspense>
          )}
        </div>

        {/* Kept mounted while hidden: closing the panel must not stop a run or lose its output. */}
        <section
            className="developer-panel"
            id="developer-panel"
            aria-label="เครื่องมือนักพัฒนา"
            hidden={!developerPanelOpen}
          >
            <button
              type="button"
              className="developer-panel-toggle"
              aria-label="ย่อ Terminal / Output"
              onClick={() => setDeveloperPanelOpen(false)}
            >
              <Icon name="terminal" />
              Terminal / Output
              <span className="hint">[−]</span>
            </button>
            <div className="developer-panel-body">
              <RuntimePanel
                key={`${project?.id ?? "unbound"}:${projectEpoch}`}
                project={project}
                dirty={anyDirty}
                sourceEpoch={sourceEpoch}
                repairVerification={repairVerification}
                repairCancellation={repairCancellation}
                repairSent={repairSent}
                connection={
                  connectionStatus
                    ? JSON.stringify([connectionStatus.settings.origin, connectionStatus.kovraKey])
                    : ""
                }
                onRepairVerificationConsumed={(id) =>
                  setRepairVerification((current) => (current?.id === id ? null : current))
                }
                onSnapshot={(summary) => {
                  if (summary.id === currentProjectId.current) setProject(summary);
                }}
                busyElsewhere={saving || projectBusy || chatBusy}
                onBusy={(busy) => {
                  setRuntimeBusy(busy);
                  if (busy) {
                    setErrorNotice("");
                    setStatusNotice("");
                  }
                }}
                onFinished={() => {}}
                onRepairRunFailed={setFailedRepair}
                onRepairRunPassed={(repairRequestId, steps) => setPassedRepair({ repairRequestId, steps })}
                onShowOutput={() => setDeveloperPanelOpen(true)}
                onFixError={(draft, _unused, options) => {
                  const projectId = currentProjectId.current;
                  if (!projectId || chatBusyRef.current) return;
                  setActiveTab("chat");
                  setErrorNotice("");
                  setStatusNotice("");
                  setFixErrorRequest({
                    id: options?.id ?? crypto.randomUUID(),
                    projectId,
                    draft,
                    forceDialog: options?.forceDialog === true,
                  });
                }}
              />
            </div>
          </section>
      </main>

      {usageVisible && (
        <UsagePanel
          report={chatReport}
          status={connectionStatus}
          onHide={() => setUsageVisible(false)}
          onOpenHistory={() => setTokenHistoryOpen(true)}
        />
      )}

      <StatusBar
        appInfo={appInfo}
        projectBusy={projectBusy}
        hasError={errorNotice !== ""}
        anyDirty={anyDirty}
        hasProject={project !== null}
      />

      {tokenHistoryOpen && (
        <TokenHistoryDialog rows={chatReport?.usageHistory ?? []} onClose={() => setTokenHistoryOpen(false)} />
      )}
      {aboutOpen && (
        <AboutDialog version={appInfo?.version ?? kFallbackBuildVersion} onClose={() => setAboutOpen(false)} />
      )}
      {exitDialogOpen && (
        <ExitDialog
          busy={exitBusy}
          error={exitError}
          runActive={runtimeBusy}
          unsentMessage={unsentMessage}
          onStay={() => setExitDialogOpen(false)}
          onExit={() => void requestExit()}
        />
      )}
      {draftConfirm && (
        <DraftConfirmDialog
          confirm={draftConfirm}
          saving={saving}
          onCancelSave={saveCancellable ? cancelSave : undefined}
          onCancel={() => setDraftConfirm(null)}
          onDiscardAndContinue={() => {
            setDraftConfirm(null);
            draftConfirm.action();
          }}
          onSaveAndContinue={() => {
            void saveDocuments(draftConfirm.saveKeys).then((saved) => {
              if (!saved) return;
              setDraftConfirm(null);
              draftConfirm.action();
            });
          }}
        />
      )}
    </div>
  );
}
