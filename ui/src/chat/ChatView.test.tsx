// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ApiStatus } from "../connection/api";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import { ChatViewHarness } from "../test/ChatViewHarness";
import type { ChatViewProps } from "./ChatView";
import { connectingText, kMessageTooLong } from "./chatView";

const status = readyStatus;


const composer = () => screen.getByLabelText("ข้อความถึง Kovra") as HTMLTextAreaElement;
const sendButton = () => screen.getByRole("button", { name: "ส่งข้อความ" }) as HTMLButtonElement;
const alertText = () => screen.queryByRole("alert")?.textContent ?? "";

async function renderReady(reply: ApiStatus = status(), props: Partial<ChatViewProps> = {}) {
  bridge.handlers.api_status = () => reply;
  const view = render(<ChatViewHarness {...props} />);
  await waitFor(() => expect(bridge.commands("api_status")).toHaveLength(1));
  await act(async () => {});
  return view;
}

beforeEach(() => bridge.reset());
afterEach(() => cleanup());

describe("composer readiness", () => {
  it("asks to set up the connection while a key is missing and keeps send off", async () => {
    await renderReady(status({ providerKey: false }));
    expect(composer().placeholder).toBe("ตั้งค่าการเชื่อมต่อก่อนเริ่มแชท");
    expect(composer().disabled).toBe(true);
    expect(sendButton().disabled).toBe(true);
    expect(screen.getByText("ทำงานร่วมกับ Kovra")).toBeTruthy();
  });

  it("shows a failed status read as the error and stays not ready", async () => {
    bridge.handlers.api_status = () => {
      throw { status: null, code: "INVALID_INPUT", message: "API host ไม่พร้อมใช้งาน", outcome: "not_sent", body: null };
    };
    render(<ChatViewHarness />);
    await waitFor(() => expect(alertText()).toContain("API host ไม่พร้อมใช้งาน"));
    expect(composer().disabled).toBe(true);
  });

  it("enables send only for text that is not blank", async () => {
    await renderReady();
    expect(composer().placeholder).toBe("ถามคำถาม หรือขอให้สร้างงานใหม่…");
    expect(sendButton().disabled).toBe(true);
    fireEvent.change(composer(), { target: { value: "   \n" } });
    expect(sendButton().disabled).toBe(true);
    fireEvent.change(composer(), { target: { value: "สร้างหน้าเว็บ" } });
    expect(sendButton().disabled).toBe(false);
  });
});

describe("composer keys", () => {
  const tooLong = "a".repeat(16_385);

  it("sends on Enter and refuses text over 16384 UTF-8 bytes, keeping it", async () => {
    await renderReady();
    fireEvent.change(composer(), { target: { value: tooLong } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    expect(alertText()).toBe(kMessageTooLong);
    expect(composer().value).toBe(tooLong);
    expect(bridge.commands("api_post")).toEqual([]);
  });

  it.each([
    { name: "Shift+Enter", event: { key: "Enter", shiftKey: true } },
    { name: "Enter inside an input-method composition", event: { key: "Enter", isComposing: true } },
  ])("does not send on $name", async ({ event }) => {
    await renderReady();
    fireEvent.change(composer(), { target: { value: tooLong } });
    fireEvent.keyDown(composer(), event);
    expect(alertText()).toBe("");
  });

  it("asks the native side for clipboard files on Ctrl+V", async () => {
    bridge.handlers.paste_chat_evidence = () => ({
      id: "set-1",
      projectId: "project-1",
      evidence: { items: [{ path: "clip.png", contentHash: "h", mimeType: "image/png", bytes: 512, previewUrl: null }] },
    });
    await renderReady();
    fireEvent.keyDown(composer(), { key: "v", ctrlKey: true });
    await waitFor(() => expect(screen.getByRole("group", { name: "ไฟล์แนบ" })).toBeTruthy());
    expect(screen.getByText("clip.png")).toBeTruthy();
  });
});

describe("generation controls", () => {
  it("sends for a model without a key to the Setting dialog instead of choosing it", async () => {
    await renderReady();
    fireEvent.change(screen.getByLabelText("เลือกโมเดล"), { target: { value: "claude" } });
    expect(alertText()).toBe("ตั้ง API Key ของ Claude (Anthropic API) ใน Setting เพื่อใช้ Claude Sonnet 5");
    expect(bridge.commands("choose_generation")).toEqual([]);
    await waitFor(() => expect(bridge.commands("api_status")).toHaveLength(2));
  });

  it("chooses a ready model through the service and holds the composer while it answers", async () => {
    const answer = gate<ApiStatus>();
    bridge.handlers.choose_generation = () => answer.promise;
    await renderReady();
    const option = screen.getByRole("option", { name: "GPT-6 Astra" });
    expect(screen.getByRole("option", { name: "Claude Sonnet 5 · ตั้ง API Key" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("เลือกโมเดล"), { target: { value: (option as HTMLOptionElement).value } });
    expect(bridge.commands("choose_generation")).toEqual([{ profile: "openai-astra", effort: null }]);
    // The server is being reached: the composer says so and names it, rather than asking for set-up.
    expect(composer().placeholder).toBe(connectingText("https://k.example"));
    await act(async () =>
      answer.resolve(status({ settings: { origin: "https://k.example", profile: "openai-astra", effort: "high" } })),
    );
    expect((screen.getByLabelText("เลือกโมเดล") as HTMLSelectElement).value).toBe("openai-astra");
    expect(composer().placeholder).toBe("ถามคำถาม หรือขอให้สร้างงานใหม่…");
  });

  it("drops an error of the old server once Setting stores another, and keeps it until then", async () => {
    bridge.handlers.choose_generation = () => {
      throw {
        status: null,
        code: "NETWORK",
        message:
          "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว ไม่มี retry อัตโนมัติ · https://k.example: ไม่มีคำตอบภายในเวลาที่กำหนด",
        outcome: "not_sent",
        body: null,
      };
    };
    const view = await renderReady();
    const astra = screen.getByRole("option", { name: "GPT-6 Astra" }) as HTMLOptionElement;
    fireEvent.change(screen.getByLabelText("เลือกโมเดล"), { target: { value: astra.value } });
    await waitFor(() => expect(alertText()).toContain("NETWORK"));
    const alerts = () => screen.queryAllByRole("alert").map((element) => element.textContent ?? "");

    const fixed = status({ settings: { origin: "https://fixed.example", profile: "chatgpt", effort: "medium" } });
    bridge.handlers.configure_connection = () => fixed;
    view.rerender(<ChatViewHarness settingsOpen setSettingsOpen={() => {}} />);
    const origin = (await screen.findByLabelText("Kovra server")) as HTMLInputElement;
    // The dialog's reload of the same server is no change of connection: the error stays.
    expect(alerts().some((text) => text.includes("NETWORK"))).toBe(true);
    fireEvent.change(origin, { target: { value: "https://fixed.example" } });
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    await waitFor(() => expect(bridge.commands("configure_connection")).toHaveLength(1));
    await waitFor(() => expect(alerts().some((text) => text.includes("NETWORK"))).toBe(false));
  });

  it("keeps Effort off in Auto mode and sends a manual choice with the current model", async () => {
    bridge.handlers.choose_generation = ({ profile, effort }) =>
      status({ settings: { origin: "https://k.example", profile: profile as string, effort: effort as string } });
    await renderReady();
    const effort = screen.getByLabelText("เลือก Effort") as HTMLSelectElement;
    expect(effort.disabled).toBe(true);
    expect(screen.getByText("Auto · Server Kovra จะเลือก Effort หลังจำแนกเจตนา")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Manual" }));
    expect(effort.disabled).toBe(false);
    expect(Array.from(effort.options).map((option) => option.textContent)).toEqual(["light", "mid", "high", "xhigh", "max"]);
    fireEvent.change(effort, { target: { value: "xhigh" } });
    await waitFor(() => expect(effort.value).toBe("xhigh"));
    expect(bridge.commands("choose_generation")).toEqual([{ profile: "chatgpt", effort: "xhigh" }]);
  });
});

describe("options panel", () => {
  it("starts with web on, layout off and Auto Apply on; layout follows web; Escape closes it", async () => {
    await renderReady();
    const gear = screen.getByRole("button", { name: "ตัวเลือกแชท" });
    fireEvent.click(gear);
    const web = screen.getByLabelText("ค้น/อ่านเว็บ") as HTMLInputElement;
    const layout = screen.getByLabelText("ดู layout (JavaScript)") as HTMLInputElement;
    expect([web.checked, layout.checked, (screen.getByLabelText("Auto Apply") as HTMLInputElement).checked]).toEqual([
      true,
      false,
      true,
    ]);
    fireEvent.click(layout);
    expect(layout.checked).toBe(true);
    fireEvent.click(web);
    expect([layout.checked, layout.disabled]).toEqual([false, true]);
    fireEvent.click(web);
    expect(layout.checked).toBe(true);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByLabelText("ค้น/อ่านเว็บ")).toBeNull();
    expect(document.activeElement).toBe(gear);
  });

  it("closes on a press outside", async () => {
    await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "ตัวเลือกแชท" }));
    fireEvent.pointerDown(composer());
    expect(screen.queryByLabelText("Auto Apply")).toBeNull();
  });
});

it("offers the attach button only once a scope is known and runs the native picker", async () => {
  bridge.handlers.pick_chat_evidence = () => null;
  bridge.handlers.api_status = () => gate().promise;
  const { unmount } = render(<ChatViewHarness project={null} />);
  const attach = screen.getByRole("button", { name: "แนบไฟล์" }) as HTMLButtonElement;
  expect(attach.disabled).toBe(true);
  unmount();
  bridge.calls = [];
  await renderReady(status(), { project: null });
  fireEvent.click(screen.getByRole("button", { name: "แนบไฟล์" }));
  await waitFor(() => expect(bridge.commands("pick_chat_evidence")).toHaveLength(1));
});

it("hands every new connection status to the frame", async () => {
  const onConnectionStatus = vi.fn();
  await renderReady(status(), { onConnectionStatus });
  expect(onConnectionStatus).toHaveBeenCalledWith(status());
});

it("attaches files pasted or dropped into the composer, and lets a paste without files through", async () => {
  bridge.handlers.attach_chat_buffers = ({ files }) => ({
    id: "set-1",
    projectId: "project-1",
    evidence: {
      items: (files as { name: string; data: number[] }[]).map((file) => ({
        path: file.name,
        contentHash: "h",
        mimeType: "text/plain",
        bytes: file.data.length,
        previewUrl: null,
      })),
    },
  });
  await renderReady();
  const pasted = new File(["abc"], "pasted.txt", { type: "text/plain" });
  const textOnly = fireEvent.paste(composer(), { clipboardData: { files: [], getData: () => "text" } });
  expect(textOnly).toBe(true);
  const withFile = fireEvent.paste(composer(), { clipboardData: { files: [pasted] } });
  expect(withFile).toBe(false);
  await waitFor(() => expect(screen.getByText("pasted.txt")).toBeTruthy());

  const area = composer().closest(".composer")!;
  fireEvent.dragOver(area, { dataTransfer: { files: [] } });
  expect(area.classList.contains("attachment-dragging")).toBe(true);
  expect(screen.getByText("วางไฟล์เพื่อแนบกับข้อความ")).toBeTruthy();
  fireEvent.drop(area, { dataTransfer: { files: [new File(["z"], "dropped.md")] } });
  expect(area.classList.contains("attachment-dragging")).toBe(false);
  await waitFor(() => expect(bridge.commands("attach_chat_buffers")).toHaveLength(2));
  expect((bridge.commands("attach_chat_buffers")[1].files as { name: string }[])[0].name).toBe("dropped.md");
});
