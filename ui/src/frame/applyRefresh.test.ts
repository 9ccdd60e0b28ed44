// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { beforeEach, describe, expect, it } from "vitest";
import { documentKey, openDocument, editDocument, type OpenDocument } from "../editor/documents";
import type { ApplyResult } from "../proposal/plan";
import { projectFingerprint, refreshAfterApply, type RefreshTarget, type RepairVerification } from "./applyRefresh";
import type { ProjectSummary } from "./projectSummary";

const kProject = "project-abc";
const hashOf = (text: string) => `sha256:${text.length.toString(16).padStart(64, "0")}`;

function summaryOf(id: string, paths: string[]): ProjectSummary {
  return { id, name: id, root: `/p/${id}`, files: paths.map((path) => ({ path })), scanLimited: false };
}

/** A frame with app.py (clean), lib/util.py (a draft typed over it) and README.md open. */
function frameWith(onDisk: Record<string, string>) {
  let list: readonly OpenDocument[] = [];
  for (const path of ["app.py", "lib/util.py", "README.md"]) {
    list = openDocument(list, kProject, { path, content: `old ${path}`, contentHash: hashOf(`old ${path}`) });
  }
  list = editDocument(list, documentKey(kProject, "lib/util.py"), "my draft");
  const seen = {
    project: null as ProjectSummary | null,
    error: "unset",
    status: "unset",
    epochs: 0,
    verifications: [] as RepairVerification[],
  };
  const frame: RefreshTarget = {
    currentProjectId: { current: kProject },
    documents: { current: list },
    setDocuments: (next) => (frame.documents.current = next),
    setProject: (summary) => (seen.project = summary),
    raiseSourceEpoch: () => (seen.epochs += 1),
    setErrorNotice: (text) => (seen.error = text),
    setStatusNotice: (text) => (seen.status = text),
    verify: (verification) => seen.verifications.push(verification),
    failureText: (failure) => String(failure),
  };
  bridge.handlers.rescan_project = () => summaryOf(kProject, Object.keys(onDisk));
  bridge.handlers.read_project_file = ({ path }) => {
    const content = onDisk[path as string];
    if (content === undefined) throw `อ่าน ${String(path)} ไม่ได้`;
    return { path, content, contentHash: hashOf(content) };
  };
  return { frame, seen };
}

function applied(overrides: Partial<ApplyResult> = {}): ApplyResult {
  return {
    status: "APPLIED",
    projectId: kProject,
    issueId: "issue-1",
    files: ["app.py", "lib/util.py"],
    sourceCheck: { status: "FAILED", diagnostics: [{ path: "app.py", line: 1, column: 2, message: "x" }] },
    ...overrides,
  };
}

const doc = (frame: RefreshTarget, path: string) =>
  frame.documents.current.find((document) => document.path === path)!;

beforeEach(() => bridge.reset());

describe("refreshAfterApply", () => {
  it("shows the written text in clean documents and keeps drafts over the new original", async () => {
    const { frame, seen } = frameWith({ "app.py": "new app", "lib/util.py": "new util", "README.md": "old README.md" });
    await refreshAfterApply(frame, applied(), false, null);
    expect(doc(frame, "app.py")).toMatchObject({ content: "new app", original: "new app", contentHash: hashOf("new app") });
    expect(doc(frame, "lib/util.py")).toMatchObject({ content: "my draft", original: "new util" });
    expect(doc(frame, "README.md").original).toBe("old README.md");
    // Only the written files that are open were read again.
    expect(bridge.commands("read_project_file").map((args) => args.path)).toEqual(["app.py", "lib/util.py"]);
    expect(seen).toMatchObject({ error: "", status: "", epochs: 1, verifications: [] });
    expect(seen.project?.id).toBe(kProject);
  });

  it("hands the runtime panel a verification of a repair's source check", async () => {
    const { frame, seen } = frameWith({ "app.py": "new app", "lib/util.py": "new util" });
    await refreshAfterApply(frame, applied(), true, "repair-7");
    expect(seen.verifications).toEqual([
      {
        id: expect.stringMatching(/^[0-9a-f-]{36}$/),
        projectId: kProject,
        fingerprint: JSON.stringify([kProject, [{ path: "app.py" }, { path: "lib/util.py" }]]),
        repairRequestId: "repair-7",
        sourceCheck: applied().sourceCheck,
      },
    ]);
  });

  it.each([
    ["a result other than APPLIED", applied({ status: "NOT_APPLIED" }), kProject],
    ["a result of another project", applied({ projectId: "project-other" }), kProject],
    ["a project that changed meanwhile", applied(), "project-other"],
  ])("changes no document for %s", async (_name, result, current) => {
    const { frame, seen } = frameWith({ "app.py": "new app", "lib/util.py": "new util" });
    frame.currentProjectId.current = current;
    const before = frame.documents.current;
    await refreshAfterApply(frame, result, true, null);
    expect(frame.documents.current).toBe(before);
    expect(seen.verifications).toEqual([]);
  });

  it("says the apply succeeded when a written file cannot be read again", async () => {
    const { frame, seen } = frameWith({ "lib/util.py": "new util" });
    await refreshAfterApply(frame, applied(), false, null);
    expect(seen.error).toBe("Apply สำเร็จแล้ว แต่รีเฟรชไฟล์ไม่สำเร็จ: อ่าน app.py ไม่ได้");
    expect(doc(frame, "app.py").content).toBe("old app.py");
  });
});

describe("projectFingerprint", () => {
  const summary = (files: object[]) => ({ id: "p", name: "p", root: "/p", files, scanLimited: false }) as ProjectSummary;

  it("is the same for the same files whatever the order of their members", () => {
    const opened = summary([{ bytes: 3, modifiedNs: "1", path: "a.py" }]);
    const rescanned = summary([{ path: "a.py", bytes: 3, modifiedNs: "1" }]);
    expect(projectFingerprint(opened)).toBe(projectFingerprint(rescanned));
    expect(projectFingerprint(opened)).toBe(JSON.stringify(["p", [{ bytes: 3, modifiedNs: "1", path: "a.py" }]]));
  });

  it("differs when a file changed", () => {
    const before = summary([{ path: "a.py", bytes: 3, modifiedNs: "1" }]);
    const after = summary([{ path: "a.py", bytes: 3, modifiedNs: "2" }]);
    expect(projectFingerprint(before)).not.toBe(projectFingerprint(after));
  });
});
