// The application frame over the fake bridge: an in-memory project that the project commands
// answer from, and the steps and readings that the frame tests share.
import { bridge } from "./installFakeBridge";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { expect } from "vitest";
import { ApplicationFrame } from "../frame/ApplicationFrame";

export const kInfo = { name: "Kovra Desktop", version: "0.4.135", host: "Linux", aiConnected: false };
export const hashOf = (text: string) => `sha256:${text.length.toString(16).padStart(64, "0")}`;

export interface Fixture {
  id: string;
  files: Record<string, string>;
}

export function summary(fixture: Fixture) {
  return {
    id: fixture.id,
    name: fixture.id,
    root: `/home/user/${fixture.id}`,
    files: Object.keys(fixture.files).map((path) => ({ path, bytes: 1, modifiedNs: "1" })),
    scanLimited: false,
  };
}

/** Answers the project commands from an in-memory project, the way the native side would. */
export function serveProject(fixture: Fixture) {
  bridge.handlers.open_project = () => summary(fixture);
  bridge.handlers.rescan_project = () => summary(fixture);
  bridge.handlers.read_project_file = ({ path }) => {
    const content = fixture.files[path as string];
    return { path, content, contentHash: hashOf(content) };
  };
  bridge.handlers.save_project_file = ({ path, content, expectedHash }) => {
    const current = fixture.files[path as string];
    if (expectedHash !== hashOf(current)) {
      throw "SAVE_CONFLICT: ไฟล์บน disk เปลี่ยน ร่างถูกเก็บไว้ กรุณาตรวจ Diff ก่อนบันทึก";
    }
    fixture.files[path as string] = content as string;
    return { path, content, contentHash: hashOf(content as string) };
  };
}

/** Nothing was sent but the page's start-up reads: app_info, and api_status of the chat view's mount. */
export function startUpReadsOnly(): boolean {
  const names = bridge.calls.map((call) => call.cmd);
  return names.includes("app_info") && names.every((name) => name === "app_info" || name === "api_status");
}

export async function renderFrame() {
  const view = render(<ApplicationFrame />);
  await waitFor(() => expect(screen.getByText("PREVIEW 0.4.135")).toBeTruthy());
  return view;
}

export async function openProjectInFrame(container: HTMLElement, fixture: Fixture) {
  serveProject(fixture);
  fireEvent.click(container.querySelector(".open-project")!);
  await waitFor(() => expect(screen.getByText("Editor พร้อมใช้")).toBeTruthy());
}

export function fileButton(path: string): HTMLElement {
  const button = document.querySelector<HTMLElement>(`.file-item[title="${path}"]`);
  if (!button) throw new Error(`no file button ${path}`);
  return button;
}

export async function openFile(path: string) {
  fireEvent.click(fileButton(path));
  await waitFor(() => expect(screen.getByLabelText(`แก้ไขร่าง ${path}`)).toBeTruthy());
}

export function typeInto(path: string, text: string) {
  fireEvent.change(screen.getByLabelText(`แก้ไขร่าง ${path}`), { target: { value: text } });
}

export function pressCtrlS() {
  fireEvent.keyDown(window, { key: "s", ctrlKey: true });
}

export function errorLine() {
  return document.querySelector(".notice-error")?.textContent ?? "";
}

export function statusLine() {
  return document.querySelector(".notice-status")?.textContent ?? "";
}

export function dialogNamed(name: string) {
  return screen.getByRole("dialog", { name });
}
