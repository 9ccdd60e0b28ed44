// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import {
  dialogNamed,
  errorLine,
  fileButton,
  type Fixture,
  hashOf,
  kInfo,
  openFile,
  openProjectInFrame,
  pressCtrlS,
  renderFrame,
  startUpReadsOnly,
  statusLine,
  summary,
  typeInto,
} from "../test/frameHarness";
import { apiError, kRouteAnalyze, type Step } from "../test/scriptedService";
import { serve } from "../test/serveTurns";
import { ApplicationFrame } from "./ApplicationFrame";
import { unsentMessageLine } from "./dialogs";

vi.mock("../editor/EditorSurface", () => import("../test/FakeEditorSurface"));

beforeEach(() => {
  bridge.reset();
  bridge.handlers.app_info = () => kInfo;
});

afterEach(() => cleanup());

describe("versions and host", () => {
  it("shows the fallback versions until app_info answers, then its version and host", async () => {
    const info = gate();
    bridge.handlers.app_info = () => info.promise;
    const { container } = render(<ApplicationFrame />);
    expect(screen.getByText("PREVIEW 0.4.97")).toBeTruthy();
    expect(container.querySelector(".status-version")!.textContent).toBe("v0.3.4");

    await act(async () => info.resolve(kInfo));
    expect(screen.getByText("PREVIEW 0.4.135")).toBeTruthy();
    expect(container.querySelector(".status-version")!.textContent).toBe("v0.4.135");
    expect(container.querySelector(".status-host")!.textContent).toBe("Desktop · Linux");
  });

  it("keeps the fallbacks and shows the failure when app_info fails", async () => {
    bridge.handlers.app_info = () => Promise.reject("API host ไม่พร้อมใช้งาน");
    const { container } = render(<ApplicationFrame />);
    await waitFor(() => expect(errorLine()).toBe("API host ไม่พร้อมใช้งาน"));
    expect(screen.getByText("PREVIEW 0.4.97")).toBeTruthy();
    expect(container.querySelector(".status-version")!.textContent).toBe("v0.3.4");
  });

  it("names the three regions the self-tests look for", async () => {
    const { container } = await renderFrame();
    for (const selector of [".project-space", ".workspace", ".usage-panel"]) {
      expect(container.querySelector(selector), selector).not.toBeNull();
    }
  });
});

describe("exit", () => {
  const answers: { name: string; answer: () => void }[] = [
    { name: "the Y button", answer: () => fireEvent.click(screen.getByText("Y · ออกจากแอป")) },
    { name: "the key y", answer: () => fireEvent.keyDown(window, { key: "y" }) },
    { name: "the key Y", answer: () => fireEvent.keyDown(window, { key: "Y" }) },
    // The Thai layout gives a Thai letter on the Y key; its place still answers.
    { name: "the Y key with the Thai layout", answer: () => fireEvent.keyDown(window, { key: "ั", code: "KeyY" }) },
  ];
  for (const { name, answer } of answers) {
    it(`without drafts, ${name} confirms at once without preparing`, async () => {
      bridge.handlers.confirm_app_exit = () => new Promise(() => {}); // the process would end here
      await renderFrame();
      act(() => bridge.emit("app-close-requested"));
      expect(dialogNamed("ปิด Kovra Desktop ไหม?")).toBeTruthy();
      act(answer);
      await waitFor(() => expect(bridge.commands("confirm_app_exit")).toHaveLength(1));
      expect(bridge.commands("prepare_app_exit")).toHaveLength(0);
      expect(screen.getByText("กำลังหยุดงานและเตรียมปิดแอป…")).toBeTruthy();
      // A second answer while the step runs does nothing.
      fireEvent.keyDown(window, { key: "y" });
      expect(bridge.commands("confirm_app_exit")).toHaveLength(1);
    });
  }

  it("holds one close-request subscription while shown and none after, even when it ends early", async () => {
    const view = await renderFrame();
    expect(bridge.listenerCount("app-close-requested")).toBe(1);
    view.unmount();
    expect(bridge.listenerCount("app-close-requested")).toBe(0);

    const early = render(<ApplicationFrame />);
    early.unmount(); // before the subscription has resolved
    await act(async () => {});
    expect(bridge.listenerCount("app-close-requested")).toBe(0);
  });

  it("N and Escape close the dialog without asking the native side", async () => {
    await renderFrame();
    const answers = [
      () => fireEvent.click(screen.getByText("N · อยู่ต่อ")),
      () => fireEvent.keyDown(window, { key: "Escape" }),
      () => fireEvent.keyDown(window, { key: "n", code: "KeyN" }),
      () => fireEvent.keyDown(window, { key: "ื", code: "KeyN" }), // the N key with the Thai layout
    ];
    for (const answer of answers) {
      act(() => bridge.emit("app-close-requested"));
      act(answer);
      expect(screen.queryByRole("dialog")).toBeNull();
    }
    // Other keys of the Thai layout answer nothing.
    act(() => bridge.emit("app-close-requested"));
    fireEvent.keyDown(window, { key: "ย", code: "KeyZ" });
    expect(dialogNamed("ปิด Kovra Desktop ไหม?")).toBeTruthy();
    expect(startUpReadsOnly()).toBe(true);
  });

  const underneath: { name: string; label: string; open: (container: HTMLElement) => Promise<void> }[] = [
    {
      name: "a pending close-tab question",
      label: "มีร่างที่ยังไม่บันทึก",
      open: async (container) => {
        await openProjectInFrame(container, { id: "project-a", files: { "a.txt": "A" } });
        await openFile("a.txt");
        typeInto("a.txt", "draft");
        fireEvent.click(screen.getByLabelText("ปิด a.txt"));
      },
    },
    {
      name: "the Setting dialog",
      label: "Setting",
      open: async (container) => {
        fireEvent.click(within(container.querySelector(".menu-bar") as HTMLElement).getByText("Setting"));
        await waitFor(() => dialogNamed("Setting"));
      },
    },
  ];
  for (const { name, label, open } of underneath) {
    it(`over ${name}, one key reaches only the exit question on top`, async () => {
      const { container } = await renderFrame();
      await open(container);
      act(() => bridge.emit("app-close-requested"));
      const dialogs = () => screen.queryAllByRole("dialog").map((dialog) => dialog.getAttribute("aria-label"));
      expect(dialogs()).toEqual([label, "ปิด Kovra Desktop ไหม?"]); // the later one is drawn on top

      fireEvent.keyDown(window, { key: "Escape" });
      expect(dialogs()).toEqual([label]);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(dialogs()).toEqual([]);
      expect(bridge.commands("confirm_app_exit")).toHaveLength(0);
    });
  }

  const draftCases: {
    name: string;
    choose: string;
    saveFails?: boolean;
    confirms: boolean;
    saved: boolean;
  }[] = [
    { name: "cancel keeps the app and the draft", choose: "ยกเลิก", confirms: false, saved: false },
    { name: "discard exits without saving", choose: "ทิ้งร่างและดำเนินการ", confirms: true, saved: false },
    { name: "save then exit", choose: "Save และดำเนินการ", confirms: true, saved: true },
    { name: "a failed save stays", choose: "Save และดำเนินการ", saveFails: true, confirms: false, saved: false },
  ];
  for (const c of draftCases) {
    it(`with a draft, prepares first, then ${c.name}`, async () => {
      const fixture = { id: "project-a", files: { "a.txt": "one", "b.txt": "two" } };
      const { container } = await renderFrame();
      await openProjectInFrame(container, fixture);
      await openFile("a.txt");
      typeInto("a.txt", "one!");
      if (c.saveFails) fixture.files["a.txt"] = "changed on disk";
      bridge.handlers.prepare_app_exit = () => null;
      bridge.handlers.confirm_app_exit = () => new Promise(() => {});

      act(() => bridge.emit("app-close-requested"));
      fireEvent.click(screen.getByText("Y · ออกจากแอป"));
      await waitFor(() => expect(dialogNamed("มีร่างที่ยังไม่บันทึก")).toBeTruthy());
      expect(bridge.commands("prepare_app_exit")).toHaveLength(1);
      expect(screen.getByText("ปิดแอปจะทิ้งร่างที่ยังไม่บันทึกทั้งหมด")).toBeTruthy();
      expect(screen.queryByRole("dialog", { name: "ปิด Kovra Desktop ไหม?" })).toBeNull();

      fireEvent.click(screen.getByText(c.choose));
      await act(async () => {});
      expect(bridge.commands("confirm_app_exit")).toHaveLength(c.confirms ? 1 : 0);
      expect(bridge.commands("save_project_file")).toHaveLength(c.choose.startsWith("Save") ? 1 : 0);
      expect(fixture.files["a.txt"]).toBe(c.saved ? "one!" : c.saveFails ? "changed on disk" : "one");
      if (!c.confirms) expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "one!");
    });
  }

  // The composer's text lives only in the page: the exit question names it, so that leaving is a choice.
  const typed: { name: string; text: string; line: string | null }[] = [
    {
      name: "names a message typed and not sent",
      text: "เพิ่มปุ่ม Save ให้หน้าแรก",
      line: 'ข้อความที่พิมพ์ไว้ในช่องแชทยังไม่ได้ส่ง และจะหายเมื่อปิดแอป: "เพิ่มปุ่ม Save ให้หน้าแรก" · กด N เพื่ออยู่ต่อ แล้วส่งหรือคัดลอกเก็บไว้',
    },
    {
      name: "names a long message of several lines by its beginning",
      text: `แก้ app.py\n\n  ให้รับชื่อไฟล์ ${"ก".repeat(120)}`,
      line: `ข้อความที่พิมพ์ไว้ในช่องแชทยังไม่ได้ส่ง และจะหายเมื่อปิดแอป: "แก้ app.py ให้รับชื่อไฟล์ ${"ก".repeat(40)}…" · กด N เพื่ออยู่ต่อ แล้วส่งหรือคัดลอกเก็บไว้`,
    },
    { name: "says nothing of a composer holding only spaces", text: " \n ", line: null },
  ];
  for (const c of typed) {
    it(`the exit question ${c.name}, and N keeps the composer's text`, async () => {
      bridge.handlers.api_status = () => readyStatus();
      await renderFrame();
      const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;
      await waitFor(() => expect(composer().disabled).toBe(false));
      fireEvent.change(composer(), { target: { value: c.text } });

      act(() => bridge.emit("app-close-requested"));
      const lines = [...dialogNamed("ปิด Kovra Desktop ไหม?").querySelectorAll("p")].map((line) => line.textContent);
      expect(lines.filter((line) => line?.startsWith("ข้อความที่พิมพ์ไว้"))).toEqual(c.line === null ? [] : [c.line]);
      fireEvent.click(screen.getByText("N · อยู่ต่อ"));
      expect(composer().value).toBe(c.text);
    });
  }

  it("does not call the text of a send under way unsent, and does once that send failed", async () => {
    bridge.handlers.api_status = () => readyStatus();
    const analyzed = gate<Step>();
    serve({ [kRouteAnalyze]: [analyzed.promise] });
    await renderFrame();
    const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;
    await waitFor(() => expect(composer().disabled).toBe(false));
    fireEvent.change(composer(), { target: { value: "สร้าง app.py" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(composer().disabled).toBe(true));
    const unsentLines = () => {
      act(() => bridge.emit("app-close-requested"));
      const lines = [...dialogNamed("ปิด Kovra Desktop ไหม?").querySelectorAll(".exit-unsent")].map((line) => line.textContent);
      fireEvent.click(screen.getByText("N · อยู่ต่อ"));
      return lines;
    };
    expect(unsentLines()).toEqual([]);

    await act(async () => analyzed.resolve({ fail: apiError("KOVRA_UNAVAILABLE", "unknown", null, 503) }));
    await waitFor(() => expect(composer().disabled).toBe(false));
    expect(composer().value).toBe("สร้าง app.py");
    expect(unsentLines()).toEqual([unsentMessageLine("สร้าง app.py")]);
  });

  it("a failed preparation shows its text in the exit dialog and leaves the drafts", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "one" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "draft");
    const message = "ยังหยุดงานไม่ครบ แอปยังเปิดอยู่ กรุณารอให้งานหรือการเขียนไฟล์จบแล้วลองปิดอีกครั้ง";
    bridge.handlers.prepare_app_exit = () => Promise.reject(message);

    fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("Exit"));
    fireEvent.click(screen.getByText("Y · ออกจากแอป"));
    await waitFor(() => expect(within(dialogNamed("ปิด Kovra Desktop ไหม?")).getByRole("alert").textContent).toBe(message));
    expect(bridge.commands("confirm_app_exit")).toHaveLength(0);
    expect(screen.getByText("Y · ออกจากแอป")).toHaveProperty("disabled", false);
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "draft");
  });
});

describe("documents", () => {
  it("refuses a 25th document and does not read a file that is already open", async () => {
    const files: Record<string, string> = {};
    for (let i = 1; i <= 25; i += 1) files[`f${i}.txt`] = `file ${i}`;
    const { container } = await renderFrame();
    await openProjectInFrame(container, { id: "project-a", files });
    for (let i = 1; i <= 24; i += 1) await openFile(`f${i}.txt`);

    fireEvent.click(fileButton("f25.txt"));
    await waitFor(() => expect(errorLine()).toBe("Error: เปิดได้ครั้งละ 24 ไฟล์ กรุณาปิดแท็บก่อน"));
    expect(container.querySelectorAll(".document-tab")).toHaveLength(24);

    const reads = bridge.commands("read_project_file").length;
    fireEvent.click(fileButton("f3.txt"));
    await act(async () => {});
    expect(bridge.commands("read_project_file")).toHaveLength(reads);
    expect(screen.getByLabelText("แก้ไขร่าง f3.txt")).toBeTruthy();
  });

  it("of two quick opens only the later one opens, even when the first answers last", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    const first = gate();
    const second = gate();
    bridge.handlers.read_project_file = ({ path }) => (path === "a.txt" ? first.promise : second.promise);
    fireEvent.click(fileButton("a.txt"));
    fireEvent.click(fileButton("b.txt"));
    await act(async () => second.resolve({ path: "b.txt", content: "B", contentHash: hashOf("B") }));
    await act(async () => first.resolve({ path: "a.txt", content: "A", contentHash: hashOf("A") }));
    expect([...container.querySelectorAll(".tab-name")].map((tab) => tab.textContent)).toEqual(["b.txt"]);
  });

  it("an open that answers after the user picked another tab opens beside it without taking the focus", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    const slow = gate();
    bridge.handlers.read_project_file = () => slow.promise;
    fireEvent.click(fileButton("b.txt"));
    fireEvent.click(screen.getByRole("tab", { name: "Agent Chat" }));
    await act(async () => slow.resolve({ path: "b.txt", content: "B", contentHash: hashOf("B") }));
    expect([...container.querySelectorAll(".tab-name")].map((tab) => tab.textContent)).toEqual(["a.txt", "b.txt"]);
    expect(screen.getByRole("tab", { name: "Agent Chat" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: "b.txt" }).getAttribute("aria-selected")).toBe("false");
  });

  it("names the file a read refused, above another file's tab", async () => {
    const fixture = { id: "project-a", files: { "src/main.cpp": "int main() {}\n", "src/stock.cpp": "caf\u00e9" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("src/main.cpp");
    const refusal =
      "Preview รองรับไฟล์ข้อความ UTF-8 เท่านั้น · บันทึกไฟล์นี้เป็น UTF-8 ด้วยโปรแกรมแก้ไขอื่น แล้วลองอีกครั้ง";
    bridge.handlers.read_project_file = () => Promise.reject(refusal);
    fireEvent.click(fileButton("src/stock.cpp"));
    await waitFor(() => expect(errorLine()).toBe(`เปิด src/stock.cpp ไม่ได้: ${refusal}`));
    expect(screen.getByRole("tab", { name: "src/main.cpp" }).getAttribute("aria-selected")).toBe("true");
  });

  it("closes a clean tab at once and asks before closing a dirty one", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    await openFile("b.txt");
    typeInto("b.txt", "B draft");
    expect(screen.getByRole("img", { name: "มีร่าง" })).toBeTruthy();

    fireEvent.click(screen.getByLabelText("ปิด a.txt"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByLabelText("ปิด a.txt")).toBeNull();

    fireEvent.click(screen.getByLabelText("ปิด b.txt"));
    const dialog = dialogNamed("มีร่างที่ยังไม่บันทึก");
    expect(within(dialog).getByText("ปิด b.txt จะทิ้งร่างของไฟล์นี้")).toBeTruthy();
    expect(within(dialog).getByText("Save และดำเนินการ")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("ยกเลิก"));
    expect(screen.getByLabelText("ปิด b.txt")).toBeTruthy();

    fireEvent.click(screen.getByLabelText("ปิด b.txt"));
    fireEvent.click(screen.getByText("ทิ้งร่างและดำเนินการ"));
    expect(container.querySelectorAll(".document-tab")).toHaveLength(0);
    expect(screen.getByRole("tab", { name: "Agent Chat" }).getAttribute("aria-selected")).toBe("true");
    expect(fixture.files["b.txt"]).toBe("B");
  });

  it("Save of a dirty tab through the dialog saves only that document", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "A draft");
    await openFile("b.txt");
    typeInto("b.txt", "B draft");
    fireEvent.click(screen.getByLabelText("ปิด b.txt"));
    fireEvent.click(screen.getByText("Save และดำเนินการ"));
    await waitFor(() => expect(screen.queryByLabelText("ปิด b.txt")).toBeNull());
    expect(fixture.files).toEqual({ "a.txt": "A", "b.txt": "B draft" });
  });
});

describe("Ctrl+S", () => {
  const cleanSaves: { name: string; save: (container: HTMLElement) => void }[] = [
    { name: "File > Save", save: (container) => fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("Save")) },
    { name: "Ctrl+S", save: () => pressCtrlS() },
  ];
  for (const { name, save } of cleanSaves) {
    it(`${name} of a document without edits writes nothing and claims nothing`, async () => {
      const fixture = { id: "project-a", files: { "a.txt": "A" } };
      const { container } = await renderFrame();
      await openProjectInFrame(container, fixture);
      await openFile("a.txt");
      act(() => save(container));
      await act(async () => {});
      expect(bridge.commands("save_project_file")).toHaveLength(0);
      expect(statusLine()).toBe("");
      expect(errorLine()).toBe("");
    });
  }

  it("on the chat tab only tells that no file is open", async () => {
    await renderFrame();
    pressCtrlS();
    expect(statusLine()).toBe("ยังไม่มีไฟล์ที่เปิดอยู่");
    expect(startUpReadsOnly()).toBe(true);
  });

  it("saves the active document with the hash it was read with", async () => {
    const fixture = { id: "project-a", files: { "src/main.py": "print(1)\n" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("src/main.py");
    typeInto("src/main.py", "print(2)\n");
    expect(screen.getByText("มีร่างยังไม่บันทึก")).toBeTruthy();
    pressCtrlS();
    await waitFor(() => expect(statusLine()).toBe("บันทึกไฟล์แล้ว"));
    expect(bridge.commands("save_project_file")).toEqual([
      {
        projectId: "project-a",
        path: "src/main.py",
        expectedHash: hashOf("print(1)\n"),
        content: "print(2)\n",
        requestId: expect.any(String),
      },
    ]);
    expect(fixture.files["src/main.py"]).toBe("print(2)\n");
    expect(container.querySelector(".toolbar-state")!.textContent).toBe("ต้นฉบับ");
  });

  it("tells that a file too large to save cannot be saved here, and asks the native side nothing", async () => {
    const fixture = { id: "project-a", files: { "big.log": "a".repeat(1_600_000) } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("big.log");
    pressCtrlS();
    await waitFor(() =>
      expect(errorLine()).toBe(
        "ไฟล์นี้ใหญ่เกิน 1,500,000 bytes ที่ Save รองรับ จึงเปิดแบบอ่านอย่างเดียว แก้และบันทึกใน Editor นี้ไม่ได้",
      ),
    );
    expect(statusLine()).not.toBe("บันทึกไฟล์แล้ว");
    expect(bridge.commands("save_project_file")).toEqual([]);
  });

  it("keeps the draft when the file changed on disk", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "mine");
    fixture.files["a.txt"] = "theirs";
    pressCtrlS();
    await waitFor(() => expect(statusLine()).toBe("Save ไม่สำเร็จ ร่างยังอยู่ใน Editor"));
    expect(errorLine()).toBe("SAVE_CONFLICT: ไฟล์บน disk เปลี่ยน ร่างถูกเก็บไว้ กรุณาตรวจ Diff ก่อนบันทึก");
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "mine");
    expect(fixture.files["a.txt"]).toBe("theirs");
  });

  // The failed save's two lines speak of a draft that is still there; once it is gone they go.
  const discards: { name: string; discard: () => void }[] = [
    { name: "reverted", discard: () => fireEvent.click(screen.getByText("คืนต้นฉบับ")) },
    { name: "closed without saving", discard: () => fireEvent.click(screen.getByLabelText("ปิด a.txt")) },
  ];
  for (const c of discards) {
    it(`drops a failed save's lines once its draft is ${c.name}`, async () => {
      const fixture = { id: "project-a", files: { "a.txt": "A" } };
      const { container } = await renderFrame();
      await openProjectInFrame(container, fixture);
      await openFile("a.txt");
      typeInto("a.txt", "mine");
      fixture.files["a.txt"] = "theirs";
      pressCtrlS();
      await waitFor(() => expect(statusLine()).toBe("Save ไม่สำเร็จ ร่างยังอยู่ใน Editor"));
      // Typing on leaves a draft, and so the lines, as they were.
      typeInto("a.txt", "mine and more");
      expect(errorLine()).toMatch(/^SAVE_CONFLICT/);
      expect(statusLine()).toBe("Save ไม่สำเร็จ ร่างยังอยู่ใน Editor");

      c.discard();
      fireEvent.click(screen.getByText("ทิ้งร่างและดำเนินการ"));
      await waitFor(() => expect(statusLine()).toBe(""));
      expect(errorLine()).toBe("");
      expect(fixture.files["a.txt"]).toBe("theirs");
    });
  }

  it("keeps what was typed during the save as a newer draft", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "first");
    const saved = gate();
    bridge.handlers.save_project_file = ({ path, content }) =>
      saved.promise.then(() => ({ path, content, contentHash: hashOf(content as string) }));
    pressCtrlS();
    typeInto("a.txt", "first and more");
    await act(async () => saved.resolve(null));
    expect(statusLine()).toBe("บันทึกไฟล์แล้ว แต่มีร่างที่แก้เพิ่ม กรุณา Save อีกครั้งก่อนออก");
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "first and more");
    expect(container.querySelector(".toolbar-state")!.textContent).toBe("ร่างยังไม่บันทึก");
  });
});

describe("cancelling a save", () => {
  // A save waits while another window writes into the project; the window cancels it the way it
  // cancels an Apply, with the request id the save was sent with, from the notice line or from the
  // Cancel of the unsaved-draft dialog whose save it is.
  const cases: { name: string; start: () => void; cancel: string }[] = [
    { name: "from the notice line", start: pressCtrlS, cancel: "ยกเลิก Save" },
    {
      name: "from the unsaved-draft dialog of an exit",
      start: () => {
        bridge.handlers.prepare_app_exit = () => null;
        act(() => bridge.emit("app-close-requested"));
        fireEvent.click(screen.getByText("Y · ออกจากแอป"));
      },
      cancel: "ยกเลิก",
    },
  ];
  for (const c of cases) {
    it(`ends a waiting save ${c.name} and keeps the draft`, async () => {
      const fixture = { id: "project-a", files: { "a.txt": "A" } };
      const { container } = await renderFrame();
      await openProjectInFrame(container, fixture);
      await openFile("a.txt");
      typeInto("a.txt", "mine");
      const cancelled = gate();
      bridge.handlers.save_project_file = () =>
        cancelled.promise.then(() => Promise.reject("ยกเลิก Save ก่อนเขียนไฟล์"));
      bridge.handlers.cancel_api_request = () => {
        cancelled.resolve(null);
        return null;
      };
      c.start();
      if (c.cancel === "ยกเลิก") {
        await waitFor(() => expect(dialogNamed("มีร่างที่ยังไม่บันทึก")).toBeTruthy());
        fireEvent.click(screen.getByText("Save และดำเนินการ"));
      }
      await waitFor(() => expect(bridge.commands("save_project_file")).toHaveLength(1));
      fireEvent.click(screen.getByRole("button", { name: c.cancel }));
      await waitFor(() => expect(statusLine()).toBe("ยกเลิก Save แล้ว ร่างยังอยู่ใน Editor"));
      const [save] = bridge.commands("save_project_file");
      expect(typeof save.requestId).toBe("string");
      expect(bridge.commands("cancel_api_request")).toEqual([{ requestId: save.requestId }]);
      expect(errorLine()).toBe("ยกเลิก Save ก่อนเขียนไฟล์");
      expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "mine");
      expect(fixture.files["a.txt"]).toBe("A");
      expect(screen.queryByRole("button", { name: "ยกเลิก Save" })).toBeNull();
      expect(bridge.commands("confirm_app_exit")).toHaveLength(0);
    });
  }
});

describe("project actions", () => {
  it("drops a rescan answer that belongs to another project", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    bridge.handlers.rescan_project = () => summary({ id: "project-b", files: { "other.txt": "" } });
    fireEvent.click(screen.getByLabelText("Rescan Space"));
    await waitFor(() => expect(bridge.commands("rescan_project")).toHaveLength(1));
    await act(async () => {});
    expect(fileButton("a.txt")).toBeTruthy();
    expect(screen.queryByText("other.txt")).toBeNull();

    bridge.handlers.rescan_project = () => summary({ id: "project-a", files: { "a.txt": "A", "new.txt": "" } });
    fireEvent.click(screen.getByLabelText("Rescan Space"));
    await waitFor(() => expect(fileButton("new.txt")).toBeTruthy());
  });

  it("shows a command the native side lacks as an ordinary error", async () => {
    const { container } = await renderFrame();
    fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("นำเข้าต้นร่าง…"));
    await waitFor(() => expect(errorLine()).toBe("Command import_raw_project not found"));
  });

  it("asks to save before an export while a draft exists, and calls nothing", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "draft");
    const before = bridge.calls.length;
    fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("ส่งออกต้นร่าง เป็นไฟล์ .txt…"));
    expect(statusLine()).toBe("กรุณา Save / Save All ก่อนส่งออกต้นร่าง เพื่อรวมการแก้ไขล่าสุด");
    expect(bridge.calls.length).toBe(before);
  });

  const switches: { name: string; menuItem: string; message: string; serve: (fixture: Fixture) => void; status: string }[] = [
    {
      name: "opening another project",
      menuItem: "เปิดโปรเจกต์",
      message: "เปลี่ยนโปรเจกต์จะทิ้งร่างทั้งหมดเมื่อเลือกโฟลเดอร์ใหม่",
      serve: (next) => (bridge.handlers.open_project = () => summary(next)),
      status: "",
    },
    {
      name: "importing a draft with three files",
      menuItem: "นำเข้าต้นร่าง…",
      message: "นำเข้าโปรเจกต์จะปิดร่างไฟล์ที่ยังไม่ได้บันทึก",
      serve: (next) =>
        (bridge.handlers.import_raw_project = () => ({ project: summary(next), files: Object.keys(next.files) })),
      status: "นำเข้าแล้ว 3 ไฟล์ · พร้อมตรวจหรือเปิดใช้งาน",
    },
  ];
  for (const c of switches) {
    it(`${c.name} with a draft asks first, then closes every document`, async () => {
      const fixture = { id: "project-a", files: { "a.txt": "A", "b.txt": "B" } };
      const next = { id: "project-b", files: { "x.py": "", "y.py": "", "z.py": "" } };
      const { container } = await renderFrame();
      await openProjectInFrame(container, fixture);
      await openFile("a.txt");
      await openFile("b.txt");
      typeInto("b.txt", "draft");
      c.serve(next);
      const menu = within(container.querySelector(".menu-bar") as HTMLElement);

      fireEvent.click(menu.getByText(c.menuItem));
      expect(within(dialogNamed("มีร่างที่ยังไม่บันทึก")).getByText(c.message)).toBeTruthy();
      fireEvent.click(screen.getByText("ยกเลิก"));
      expect(container.querySelectorAll(".document-tab")).toHaveLength(2);

      fireEvent.click(menu.getByText(c.menuItem));
      fireEvent.click(screen.getByText("ทิ้งร่างและดำเนินการ"));
      await waitFor(() => expect(fileButton("x.py")).toBeTruthy());
      expect(container.querySelectorAll(".document-tab")).toHaveLength(0);
      expect(screen.getByRole("tab", { name: "Agent Chat" }).getAttribute("aria-selected")).toBe("true");
      expect(statusLine()).toBe(c.status);
      expect(fixture.files["b.txt"]).toBe("B");
    });
  }
});

describe("menus and dialogs", () => {
  it("reverts the active draft after asking, offering no save", async () => {
    const fixture = { id: "project-a", files: { "a.txt": "A" } };
    const { container } = await renderFrame();
    await openProjectInFrame(container, fixture);
    await openFile("a.txt");
    typeInto("a.txt", "draft");
    fireEvent.click(within(container.querySelector(".menu-bar") as HTMLElement).getByText("คืนร่างไฟล์"));
    const dialog = dialogNamed("มีร่างที่ยังไม่บันทึก");
    expect(within(dialog).getByText("คืน a.txt เป็นเนื้อหาตอนเปิดไฟล์")).toBeTruthy();
    expect(within(dialog).queryByText("Save และดำเนินการ")).toBeNull();
    fireEvent.click(within(dialog).getByText("ทิ้งร่างและดำเนินการ"));
    expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toHaveProperty("value", "A");
    expect(container.querySelector(".toolbar-state")!.textContent).toBe("ต้นฉบับ");
    expect(bridge.commands("save_project_file")).toHaveLength(0);
  });

  it("opens the Setting dialog and shows a missing connection command as its error", async () => {
    const { container } = await renderFrame();
    fireEvent.click(within(container.querySelector(".menu-bar") as HTMLElement).getByText("Setting"));
    const dialog = await waitFor(() => dialogNamed("Setting"));
    expect(within(dialog).getByRole("alert").textContent).toBe("Command api_status not found");
    expect(within(dialog).getByText("ตั้ง key")).toHaveProperty("disabled", true);
    fireEvent.click(within(dialog).getByLabelText("ปิดการตั้งค่า"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  const escapable: { label: string; open: (container: HTMLElement) => void }[] = [
    { label: "About Kovra", open: (container) => fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("About Kovra")) },
    { label: "Setting", open: (container) => fireEvent.click(within(container.querySelector(".menu-bar")!).getByText("Setting")) },
    { label: "การใช้งาน token รายเทิร์น", open: () => fireEvent.click(screen.getByLabelText("ดู token รายเทิร์น")) },
  ];
  for (const { label, open } of escapable) {
    it(`Escape closes the dialog "${label}"`, async () => {
      const { container } = await renderFrame();
      open(container);
      await waitFor(() => dialogNamed(label));
      await act(async () => {}); // the dialog takes keys once its effects have run, after it is drawn
      fireEvent.keyDown(window, { key: "Escape" });
      expect(screen.queryByRole("dialog")).toBeNull();
    });
  }

  it("closes open menus on a press outside, on Escape, and after an item was chosen", async () => {
    const { container } = await renderFrame();
    const menus = [...container.querySelectorAll("details")];
    const openMenus = () => menus.filter((menu) => menu.open).map((menu) => menu.querySelector("summary")!.textContent);
    const closers: { name: string; close: () => void }[] = [
      { name: "press outside", close: () => fireEvent.pointerDown(container.querySelector(".project-space")!) },
      { name: "Escape", close: () => fireEvent.keyDown(menus[0], { key: "Escape" }) },
      { name: "item", close: () => fireEvent.click(within(menus[3]).getByText("About Kovra")) },
    ];
    for (const { name, close } of closers) {
      menus[0].open = true;
      fireEvent.click(menus[3].querySelector("summary")!);
      menus[3].open = true; // the browser's own toggle, which jsdom does not run
      expect(openMenus(), name).toEqual(["Help"]);
      close();
      expect(openMenus(), name).toEqual([]);
    }
    expect(dialogNamed("About Kovra")).toBeTruthy();
  });
});
