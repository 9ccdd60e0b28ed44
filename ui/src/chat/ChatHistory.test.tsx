// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ChatHistory, type ChatHistoryProps } from "./ChatHistory";
import type { ChatEntry } from "./chatTypes";

afterEach(() => cleanup());

function renderHistory(entries: ChatEntry[], change: Partial<ChatHistoryProps> = {}) {
  return render(
    <ChatHistory
      entries={entries}
      projectOpen={true}
      appliedNotice={() => null}
      isApplied={() => false}
      recheckProposal={null}
      recheckDisabled={false}
      onRecheck={() => {}}
      renderProposalActions={(entry) => <span>actions {entry.proposalId}</span>}
      outputDisabled={false}
      onOpenOutput={() => {}}
      onError={() => {}}
      {...change}
    />,
  );
}

it("shows the welcome panel before the first entry", () => {
  renderHistory([]);
  expect(screen.getByText("YOUR PROJECT. YOUR CONTROL.")).toBeTruthy();
  expect(screen.getByText("ตั้ง provider key ในหน้าต่าง Setting")).toBeTruthy();
});

it.each([
  { state: "streaming" as const, text: "", statusText: undefined, note: "กำลังเตรียมคำขอ", shown: "กำลังตรวจสิทธิ์และเตรียมคำขอ" },
  { state: "streaming" as const, text: "", statusText: "กำลังอ่านไฟล์", note: "กำลังอ่านไฟล์", shown: "กำลังอ่านไฟล์" },
  { state: "partial" as const, text: "ครึ่ง", statusText: undefined, note: "ข้อความบางส่วน · ยังไม่สำเร็จ", shown: "ครึ่ง" },
  { state: "cancelled" as const, text: "", statusText: undefined, note: "ยกเลิกแล้ว · preview", shown: "ไม่มีข้อความตอบกลับ" },
  { state: "complete" as const, text: "เสร็จ", statusText: undefined, note: null, shown: "เสร็จ" },
])("draws a $state entry with its note and text", ({ state, text, statusText, note, shown }) => {
  const { container } = renderHistory([{ id: 1, role: "kovra", state, text, statusText }]);
  const article = container.querySelector("article")!;
  expect(article.className).toBe(`chat-entry kovra ${state}`);
  expect(article.getAttribute("data-state")).toBe(state);
  expect(article.querySelector(".entry-note")?.textContent ?? null).toBe(note);
  expect(article.querySelector(".entry-text")!.textContent).toBe(shown);
  expect(screen.getByRole("button", { name: "COPY ข้อความจาก Kovra" })).toBeTruthy();
});

it("puts the proposal's actions and caption under a complete answer only while a project is open", () => {
  const answer: ChatEntry = { id: 2, role: "kovra", state: "complete", text: "แผน", proposalId: "p1" };
  const { unmount } = renderHistory([answer]);
  expect(screen.getByText("actions p1")).toBeTruthy();
  expect(screen.getByText("กด Apply เพื่อบันทึกไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้")).toBeTruthy();
  unmount();
  renderHistory([answer], { projectOpen: false, renderProposalActions: () => <span>actions</span> });
  expect(screen.queryByText("actions")).toBeNull();
  expect(screen.queryByText(/กด Apply/)).toBeNull();
});

it("replaces the announcing notice with the apply notice and offers the syntax re-check under it", () => {
  const onRecheck = vi.fn();
  renderHistory(
    [
      { id: 2, role: "kovra", state: "complete", text: "แผน", proposalId: "p1" },
      { id: 3, role: "kovra", state: "notice", text: "ผลลัพธ์นี้ยังเป็นข้อเสนอ", proposalNoticeFor: "p1" },
    ],
    {
      appliedNotice: (id) => (id === "p1" ? "บันทึกครบ 1 ไฟล์แล้ว · ผลตรวจ syntax ยังไม่ครบ" : null),
      isApplied: (id) => id === "p1",
      recheckProposal: "p1",
      onRecheck,
    },
  );
  expect(screen.queryByText("ผลลัพธ์นี้ยังเป็นข้อเสนอ")).toBeNull();
  expect(screen.getByText("บันทึกครบ 1 ไฟล์แล้ว · ผลตรวจ syntax ยังไม่ครบ")).toBeTruthy();
  expect(screen.getByText("บันทึกไฟล์แล้ว · เปิด Diff ดูการเปลี่ยนแปลงได้")).toBeTruthy();
  fireEvent.click(screen.getByText("ตรวจ syntax อีกครั้ง"));
  expect(onRecheck).toHaveBeenCalledWith("p1");
});

it("opens an attached output from its entry unless a turn is busy", () => {
  const onOpenOutput = vi.fn();
  const entry: ChatEntry = { id: 4, role: "kovra", state: "complete", text: "แก้แล้ว", fileOutputId: "out-9" };
  const { unmount } = renderHistory([entry], { onOpenOutput });
  fireEvent.click(screen.getByText("ตรวจ Diff / Save As"));
  expect(onOpenOutput).toHaveBeenCalledWith("out-9");
  unmount();
  renderHistory([entry], { outputDisabled: true });
  expect(screen.getByText("ตรวจ Diff / Save As")).toHaveProperty("disabled", true);
});
