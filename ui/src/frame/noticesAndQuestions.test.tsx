// @vitest-environment jsdom
// How long the frame's two notice lines live, and when the unsaved-draft question is asked: only
// before an action that will run, never before one the frame ignores.
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import {
  errorLine,
  fileButton,
  hashOf,
  kInfo,
  openFile,
  openProjectInFrame,
  pressCtrlS,
  renderFrame,
  statusLine,
  summary,
  typeInto,
} from "../test/frameHarness";
import { apiError, kRouteAnalyze } from "../test/scriptedService";
import { serve } from "../test/serveTurns";
import { kErrorAbove } from "./StatusBar";

vi.mock("../editor/EditorSurface", () => import("../test/FakeEditorSurface"));

const statusBarState = () => document.querySelector(".status-state > span")?.textContent ?? "";
const menuItem = (container: HTMLElement, text: string) =>
  within(container.querySelector(".menu-bar") as HTMLElement).getByText(text);

beforeEach(() => {
  bridge.reset();
  bridge.handlers.app_info = () => kInfo;
});
afterEach(() => cleanup());

describe("notices", () => {
  it("a save's notice leaves when another file is opened", async () => {
    const { container } = await renderFrame();
    await openProjectInFrame(container, { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } });
    await openFile("a.txt");
    typeInto("a.txt", "A!");
    pressCtrlS();
    await waitFor(() => expect(statusLine()).toBe("บันทึกไฟล์แล้ว"));

    await openFile("b.txt");
    expect(statusLine()).toBe("");
    expect(errorLine()).toBe("");
  });

  const exports: { name: string; answer: () => unknown; status: string }[] = [
    { name: "written", answer: () => ({ files: 2, path: "/home/user/kovra-draft.txt" }), status: "ส่งออกต้นร่างแล้ว 2 ไฟล์ · /home/user/kovra-draft.txt" },
    {
      name: "written without its image and binary",
      answer: () => ({
        files: 8,
        path: "/home/user/kovra-draft.txt",
        left_out: [
          { folder: false, path: "docs/logo.png", reason: "not_text" },
          { folder: false, path: "bin/tool", reason: "not_text" },
          { folder: true, path: "shared", reason: "link" },
        ],
      }),
      status:
        "ส่งออกต้นร่างแล้ว 8 ไฟล์ · /home/user/kovra-draft.txt · ต้นร่างไม่ได้รวม 3 รายการ (ต้นร่างเก็บเฉพาะไฟล์ข้อความ): " +
        "docs/logo.png (ไม่ใช่ข้อความ UTF-8 เช่น รูปภาพหรือไฟล์ไบนารี), bin/tool (ไม่ใช่ข้อความ UTF-8 เช่น รูปภาพหรือไฟล์ไบนารี), " +
        "shared/ (โฟลเดอร์ · เป็น link)",
    },
    { name: "refused", answer: () => Promise.reject("ไม่มีไฟล์ให้ส่งออก"), status: "ไม่มีไฟล์ให้ส่งออก" },
  ];
  for (const c of exports) {
    it(`an import's error leaves when an export is ${c.name}, and the status bar stops pointing at it`, async () => {
      const { container } = await renderFrame();
      await openProjectInFrame(container, { id: "project-a", files: { "a.txt": "A" } });
      bridge.handlers.import_raw_project = () => Promise.reject(apiError("INVALID_INPUT", "not_sent"));
      fireEvent.click(menuItem(container, "นำเข้าต้นร่าง…"));
      await waitFor(() => expect(errorLine()).not.toBe(""));
      expect(statusBarState()).toBe(kErrorAbove);

      bridge.handlers.export_raw_project = c.answer;
      fireEvent.click(menuItem(container, "ส่งออกต้นร่าง เป็นไฟล์ .txt…"));
      await waitFor(() => expect(statusLine()).toBe(c.status));
      expect(errorLine()).toBe("");
      expect(statusBarState()).toBe("Editor พร้อมใช้");
    });
  }
});

describe("the unsaved-draft question", () => {
  it("is not asked before an open that the frame ignores while a rescan runs", async () => {
    bridge.handlers.api_status = () => readyStatus();
    serve({ [kRouteAnalyze]: [{ fail: apiError("PROJECT_FOLDER_REQUIRED", "response_received", null, 409) }] });
    const { container } = await renderFrame();
    await openProjectInFrame(container, { id: "project-a", files: { "a.txt": "A" } });
    await openFile("a.txt");
    typeInto("a.txt", "draft");
    fireEvent.click(screen.getByRole("tab", { name: "Agent Chat" }));
    const composer = screen.getByLabelText("ข้อความถึง Kovra");
    fireEvent.change(composer, { target: { value: "สร้างโปรเจกต์ใหม่" } });
    fireEvent.keyDown(composer, { key: "Enter" });
    const choose = await screen.findByText("เลือกโฟลเดอร์", {}, { timeout: 4000 });

    const rescan = gate();
    bridge.handlers.rescan_project = () => rescan.promise;
    fireEvent.click(screen.getByLabelText("Rescan Space"));
    fireEvent.click(choose);
    expect(screen.queryByRole("dialog", { name: "มีร่างที่ยังไม่บันทึก" })).toBeNull();
    await act(async () => rescan.resolve(summary({ id: "project-a", files: { "a.txt": "A" } })));
    expect(bridge.commands("open_project")).toHaveLength(1); // only the first open
    fireEvent.click(screen.getByRole("tab", { name: "a.txt" }));
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "draft");
  });

  it("keeps every draft when the folder dialog after it is cancelled", async () => {
    const { container } = await renderFrame();
    await openProjectInFrame(container, { id: "project-a", files: { "a.txt": "A" } });
    await openFile("a.txt");
    typeInto("a.txt", "draft");
    bridge.handlers.open_project = () => null; // the user cancelled the folder dialog

    fireEvent.click(menuItem(container, "เปิดโปรเจกต์"));
    fireEvent.click(screen.getByText("ทิ้งร่างและดำเนินการ"));
    await waitFor(() => expect(bridge.commands("open_project")).toHaveLength(2));
    await act(async () => {});
    expect(fileButton("a.txt")).toBeTruthy();
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "draft");
  });
});

describe("a file the editor cannot open", () => {
  const notUtf8 = "Preview รองรับไฟล์ข้อความ UTF-8 เท่านั้น · บันทึกไฟล์นี้เป็น UTF-8 ด้วยโปรแกรมแก้ไขอื่น แล้วลองอีกครั้ง";
  const notice = `เปิด notes.txt ไม่ได้: ${notUtf8}`;
  // The elements that show the notice themselves (not the ones that merely hold such an element).
  const copies = () =>
    [...document.body.querySelectorAll("*")].filter(
      (element) => element.textContent === notice && ![...element.children].some((child) => child.textContent === notice),
    );

  // The project on disk: each file's text (null: not UTF-8) and its stamp as a scan reports it.
  type Disk = Record<string, { text: string | null; stamp: string }>;
  const serveDisk = (disk: Disk) => {
    const listed = () => ({
      id: "project-a",
      name: "project-a",
      root: "/home/user/project-a",
      files: Object.entries(disk).map(([path, file]) => ({ path, bytes: (file.text ?? "x").length, modifiedNs: file.stamp })),
      scanLimited: false,
    });
    bridge.handlers.open_project = listed;
    bridge.handlers.rescan_project = listed;
    bridge.handlers.read_project_file = ({ path }) => {
      const file = disk[path as string];
      if (!file) throw "ไม่พบไฟล์";
      if (file.text === null) throw notUtf8;
      return { path, content: file.text, contentHash: hashOf(file.text) };
    };
  };

  const changes: { name: string; change: (disk: Disk) => void; shown: number }[] = [
    { name: "goes once the file is saved as UTF-8", change: (disk) => (disk["notes.txt"] = { text: "notes\n", stamp: "2" }), shown: 0 },
    { name: "goes once the file has left the project", change: (disk) => delete disk["notes.txt"], shown: 0 },
    { name: "stays while the changed file is still not UTF-8", change: (disk) => (disk["notes.txt"] = { text: null, stamp: "2" }), shown: 1 },
  ];
  for (const c of changes) {
    it(`shows once, in the notice line, and ${c.name}`, async () => {
      bridge.handlers.api_status = () => readyStatus();
      bridge.handlers.runtime_ui_decision = () => ({ actions: {}, built: false, message: "พร้อม", steps: {}, project_kind: "PYTHON" });
      const disk: Disk = { "a.py": { text: "x = 1\n", stamp: "1" }, "notes.txt": { text: null, stamp: "1" } };
      serveDisk(disk);
      const { container } = await renderFrame();
      const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;
      await waitFor(() => expect(composer().disabled).toBe(false));
      fireEvent.click(container.querySelector(".open-project")!);
      await waitFor(() => expect(fileButton("notes.txt")).toBeTruthy());
      fireEvent.click(menuItem(container, "Terminal / Output"));

      fireEvent.click(fileButton("notes.txt"));
      await waitFor(() => expect(errorLine()).toBe(notice));
      // Not above the composer, nor again at the foot of the Terminal / Output panel.
      expect(copies()).toHaveLength(1);

      c.change(disk);
      const reads = bridge.commands("read_project_file").length;
      const scans = bridge.commands("rescan_project").length;
      act(() => void window.dispatchEvent(new Event("focus"))); // the panel's watch looks again
      await waitFor(() => expect(bridge.commands("rescan_project").length).toBeGreaterThan(scans));
      if (c.shown === 0) {
        await waitFor(() => expect(copies()).toHaveLength(0));
        expect(errorLine()).toBe("");
      } else {
        // Read again to know, and still refused.
        await waitFor(() => expect(bridge.commands("read_project_file").length).toBeGreaterThan(reads));
        await act(async () => {});
        expect(copies()).toHaveLength(1);
      }
    });
  }
});
