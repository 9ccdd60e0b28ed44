// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { CopyButton } from "./CopyButton";
import { copyText, kCopyFailed } from "./copyText";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
});

function withExecCommand(result: boolean) {
  const exec = vi.fn(() => result);
  Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
  return exec;
}

it("falls back to the copy command and puts the focus back", async () => {
  const exec = withExecCommand(true);
  render(<input aria-label="field" />);
  const field = screen.getByLabelText("field");
  field.focus();
  await copyText("ข้อความ");
  expect(exec).toHaveBeenCalledWith("copy");
  expect(document.activeElement).toBe(field);
  expect(document.querySelector("textarea")).toBeNull();
});

it("fails with its message when the copy command reports failure", async () => {
  withExecCommand(false);
  await expect(copyText("x")).rejects.toThrow(kCopyFailed);
});

it("tells copied, then returns to idle after 1.8 s; a failure is told in the live region", async () => {
  vi.useFakeTimers();
  const writeText = vi.fn(() => Promise.resolve());
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  const { rerender } = render(<CopyButton text="คำตอบ" label="Kovra" />);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "COPY ข้อความจาก Kovra" })));
  expect(writeText).toHaveBeenCalledWith("คำตอบ");
  expect(screen.getByText("คัดลอกแล้ว")).toBeTruthy();
  act(() => vi.advanceTimersByTime(1800));
  expect(screen.queryByText("คัดลอกแล้ว")).toBeNull();

  Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
  withExecCommand(false);
  await act(async () => fireEvent.click(screen.getByRole("button")));
  expect(screen.getByText("คัดลอกไม่สำเร็จ ลองอีกครั้ง")).toBeTruthy();
  rerender(<CopyButton text="" label="Kovra" buttonText="คัดลอก" />);
  expect(screen.getByRole("button", { name: "คัดลอก Kovra" })).toHaveProperty("disabled", true);
  expect(screen.queryByText("คัดลอกไม่สำเร็จ ลองอีกครั้ง")).toBeNull();
});
