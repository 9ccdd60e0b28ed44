// The plain self-test of "--smoke-check" (and the frame of "--soak-check" and "--api-smoke"): it reads
// the fixture project through the real commands, checks the chat evidence and the editor, plays the
// four fixture streams and ends the run with `finish_smoke`, which writes the report and exits.
// Every check is a named boolean; a failure sets it false, never leaves it out.

import { failureText, invoke, isApiError, type AppInfo, type IpcTransport } from "../bridge";
import type { ChatEvidenceUpdate } from "../attachments/evidence";
import { frameClock } from "../chat/frameClock";
import { kFixtureContent, kFixtureFile, refused, type Checks, type Measurements } from "./checks";
import { runFixtureStream, streamPainter, kFixtureSample, type FixtureStreamResult } from "./fixtureStream";

interface ProjectReply {
  id: string;
  files: { path: string }[];
}

interface FileReply {
  path: string;
  content: string;
  contentHash: string;
}

const kEmoji = "👩🏽‍💻";
const kHashForm = /^sha256:[0-9a-f]{64}$/;
const kScenarios = ["burst", "idle", "cancel", "disconnect"] as const;
const kViteConfigs = ["js", "mjs", "cjs"] as const;
const kDiffWaitMs = 5_000;

const utf8 = (text: string) => Array.from(new TextEncoder().encode(text));

/** Resolves once the page has drawn its next frame (or the frame clock gave up waiting for one). */
const afterNextFrame = () => new Promise<void>((resolve) => frameClock.schedule(() => setTimeout(resolve, 0)));

/** Runs the self-test that `app_info` chose. */
export async function runChosenSelfTest(info: AppInfo): Promise<void> {
  if (info.healthSmoke) {
    const { runNativeHealthSmoke } = await import("./nativeHealthSmoke");
    await runNativeHealthSmoke();
    return;
  }
  if (info.runtimeSmoke) {
    const { runNativeRuntimeSmoke } = await import("./nativeRuntimeSmoke");
    await runNativeRuntimeSmoke(info.runtimeCase ?? "success");
    return;
  }
  if (!info.smokeCheck) return;
  await runSmokeCheck(info.apiSmoke === true, info.soakSeconds ?? undefined);
}

async function evidenceChecks(projectId: string, checks: Checks, transport?: IpcTransport): Promise<void> {
  const attach = (files: { name: string; data: number[] }[]) =>
    invoke<ChatEvidenceUpdate>("attach_chat_buffers", { files }, transport);
  const png = [137, 80, 78, 71, 13, 10, 26, 10, 1];
  const reference = "fn reference() {} 👩🏽‍💻";
  const reply = await attach([
    { name: "reference.rs", data: utf8(reference) },
    { name: "screen.png", data: png },
  ]);
  const items = reply.evidence.items;
  checks.evidenceNativeCapture =
    reply.projectId === projectId && items.length === 2 && items.every((item) => kHashForm.test(item.contentHash));
  checks.evidenceMetadataOnly =
    !JSON.stringify(reply).includes(reference) &&
    (items[1]?.previewUrl ?? "").startsWith("data:image/png;base64,");
  const remove = (id: string, path: string) =>
    invoke<ChatEvidenceUpdate>("remove_chat_evidence", { id, path }, transport);
  const removed = await remove(reply.id, "reference.rs");
  checks.evidenceNativeRemove =
    removed.evidence.items.length === 1 && removed.evidence.items[0].path === "screen.png";
  // Every change of the draft gives it a new id: the clear names the draft as the remove left it.
  await invoke("clear_chat_evidence", { id: removed.id }, transport);
  checks.evidenceClear = await refused(remove(removed.id, "screen.png"));

  checks.evidenceAttachButton = document.querySelector(".attach-chat")?.textContent === "[+]";
  const urlLabel = "แนบเอกสารจาก URL";
  checks.documentUrlAbsent = ![...document.querySelectorAll("[aria-label],[title],button")].some(
    (element) =>
      element.getAttribute("aria-label") === urlLabel ||
      element.getAttribute("title") === urlLabel ||
      element.textContent?.trim() === urlLabel,
  );
  checks.documentUrlCommandWithdrawn = await refused(
    invoke("attach_document_url", { url: "https://example.invalid/guide.html" }, transport),
  );
  checks.attachedOutputInspectForgedRejected = await refused(
    invoke("inspect_attached_output", { id: "renderer-invented" }, transport),
  );
  checks.attachedOutputSaveForgedRejected = await refused(
    invoke("save_attached_output", { id: "renderer-invented" }, transport),
  );
  const local: [string, string, string][] = [
    ["localDocumentRtfCapture", "guide.rtf", "{\\rtf1\\ansi Test}"],
    ["localDocumentCsvCapture", "rows.csv", "name,value\nlocal,1\n"],
    ["localCodePythonCapture", "script.py", "print('local')\n"],
  ];
  for (const [check, name, text] of local) {
    const one = await attach([{ name, data: utf8(text) }]);
    const [item] = one.evidence.items;
    checks[check] = one.evidence.items.length === 1 && item.path === name && kHashForm.test(item.contentHash);
    await invoke("clear_chat_evidence", { id: one.id }, transport);
  }
}

async function editorChecks(file: FileReply, checks: Checks): Promise<void> {
  const monaco = await import("../editor/monaco");
  const { editor, languageFor, languages } = monaco;
  checks.javascriptEditorLanguages = ["vite.config.js", "vite.config.mjs", "vite.config.cjs"].every(
    (path) => languageFor(path) === "javascript",
  );
  const registered = new Set(languages.getLanguages().map((language) => language.id));
  const profiles: [string, string][] = [
    ["main.py", "python"],
    ["types.pyi", "python"],
    ["main.cpp", "cpp"],
    ["include/types.hpp", "cpp"],
    ["Main.java", "java"],
  ];
  checks.standardLanguageEditorProfiles = profiles.every(
    ([path, language]) => languageFor(path) === language && registered.has(language),
  );

  const container = document.createElement("div");
  container.style.cssText = "position:fixed;inset:110px 210px 110px 250px";
  document.body.append(container);
  const original = editor.createModel(file.content, "rust");
  const modified = editor.createModel(`${file.content}// ร่างเท่านั้น\n`, "rust");
  try {
    const view = editor.create(container, { model: modified, theme: "kovra-dark", automaticLayout: true });
    checks.monacoUnicode = view.getValue().includes(kEmoji) && original.getValue() === file.content;
    view.dispose();
    const diff = editor.createDiffEditor(container, {
      readOnly: true,
      originalEditable: false,
      renderSideBySide: true,
      automaticLayout: true,
      theme: "kovra-dark",
    });
    const changed = new Promise<boolean>((resolve) => {
      const timer = setTimeout(() => resolve(false), kDiffWaitMs);
      diff.onDidUpdateDiff(() => {
        if ((diff.getLineChanges()?.length ?? 0) >= 1) {
          clearTimeout(timer);
          resolve(true);
        }
      });
    });
    diff.setModel({ original, modified });
    checks.monacoWorkerDiff = await changed;
    diff.dispose();
  } finally {
    original.dispose();
    modified.dispose();
    container.remove();
  }
  checks.monacoModelsReleased = editor.getModels().length === 0;
}

async function streamChecks(checks: Checks, measurements: Measurements, transport?: IpcTransport): Promise<void> {
  const results: Partial<Record<(typeof kScenarios)[number], FixtureStreamResult & { paints: number }>> = {};
  for (const scenario of kScenarios) {
    const element = document.createElement("pre");
    element.setAttribute("aria-label", "Integration stream fixture");
    element.style.cssText =
      "position:fixed;top:140px;left:260px;right:220px;height:180px;z-index:30;" +
      "background:#15211b;color:#a8d3bb;padding:20px;overflow:auto";
    document.body.append(element);
    const paint = streamPainter(element);
    let paints = 0;
    // The page lays out and draws the new element first: on a loaded machine that frame takes
    // long, and a stream started under it would reach the page only after it, which the idle and
    // cancel scenarios would take for the road's delay.
    await afterNextFrame();
    const result = await runFixtureStream(
      `smoke-${scenario}`,
      scenario,
      (snapshot) => {
        paints += 1;
        paint(snapshot);
      },
      undefined,
      transport,
    );
    checks[`streamDom${scenario[0].toUpperCase()}${scenario.slice(1)}`] =
      element.textContent === result.snapshot.text && element.dataset.streamPhase === result.snapshot.phase;
    element.remove();
    results[scenario] = { ...result, paints };
    measurements[scenario] = { client: result.snapshot.metrics, host: result.host };
  }
  const { burst, idle, cancel, disconnect } = results;
  checks.streamBurst =
    burst?.snapshot.phase === "completed" && burst.snapshot.text === kFixtureSample.repeat(32) && burst.paints < 128;
  checks.streamIdle =
    idle?.snapshot.phase === "completed" &&
    idle.snapshot.text === kFixtureSample &&
    idle.snapshot.metrics.maxReceiveGapMs >= 150;
  checks.streamCancel =
    cancel?.snapshot.phase === "cancelled" &&
    cancel.snapshot.text.length > 0 &&
    cancel.snapshot.text !== kFixtureSample &&
    cancel.host?.terminal === "cancelled";
  checks.streamDisconnect = disconnect?.snapshot.phase === "failed" && disconnect.snapshot.text.length > 0;

  const aborted = new AbortController();
  aborted.abort();
  const preabort = await runFixtureStream("smoke-preabort", "burst", () => {}, aborted.signal, transport);
  checks.preAbortSkipsHost =
    preabort.host === null && preabort.snapshot.phase === "cancelled" && preabort.snapshot.metrics.receivedChunks === 0;
  checks.streamJobsReleased = (await invoke<number>("fixture_stream_count", {}, transport)) === 0;
}

/**
 * The smoke check. With `apiSmoke` or a soak time the evidence checks and the three editor reads are
 * left out and the soak or the API self-test runs after the streams. Rejects only when
 * `finish_smoke` fails (the report could not be written).
 */
export async function runSmokeCheck(apiSmoke = false, soakSeconds?: number, transport?: IpcTransport): Promise<void> {
  const plain = !apiSmoke && !soakSeconds;
  const checks: Checks = {};
  const measurements: Measurements = {};
  try {
    const project = await invoke<ProjectReply>("rescan_project", {}, transport);
    const read = (path: string, projectId = project.id) =>
      invoke<FileReply>("read_project_file", { projectId, path }, transport);
    const file = await read(kFixtureFile);
    const paths = project.files.map((entry) => entry.path);
    checks.scan = paths.includes(kFixtureFile);
    checks.hiddenPaths = !paths.some((path) => path.startsWith(".") || path.startsWith("target/"));
    checks.unicode = file.content === kFixtureContent;
    checks.hash = kHashForm.test(file.contentHash);
    if (plain) await evidenceChecks(project.id, checks, transport);

    checks.escape = await refused(read("../outside.rs"));
    checks.wrongProject = await refused(read(kFixtureFile, "invalid"));
    checks.hiddenRead = await refused(read(".env"));
    checks.shell = document.querySelectorAll(".project-space,.workspace,.usage-panel").length === 3;
    if (plain && paths.includes("vite.config.js")) {
      for (const extension of kViteConfigs) {
        const config = await read(`vite.config.${extension}`);
        checks[`javascriptNativeRead_${extension}`] =
          config.content === file.content && kHashForm.test(config.contentHash);
      }
    }
    await editorChecks(file, checks);
    await streamChecks(checks, measurements, transport);

    if (soakSeconds) {
      const { runNativeSoak } = await import("./nativeSoak");
      const soak = await runNativeSoak(soakSeconds, transport);
      Object.assign(checks, soak.checks);
      measurements.soak = soak.measurements;
    }
    if (apiSmoke) {
      const { runNativeApiSmoke } = await import("./nativeApiSmoke");
      const api = await runNativeApiSmoke(transport);
      Object.assign(checks, api.checks);
      measurements.api = api.measurements;
    }
  } catch (error) {
    checks.exception = false;
    // What stopped the steps, so the report says more than that something did.
    measurements.error = { code: isApiError(error) ? error.code : "ERROR", message: failureText(error) };
  }
  await invoke("finish_smoke", { checks, measurements }, transport);
}
