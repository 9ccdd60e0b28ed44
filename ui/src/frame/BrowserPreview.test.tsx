// @vitest-environment jsdom
// Outside the desktop window no transport exists: the page must say so and offer no native action.
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ApplicationFrame } from "./ApplicationFrame";

afterEach(() => cleanup());

it("runs as Browser preview with the fixed information and every project action off", async () => {
  const { container } = render(<ApplicationFrame />);
  await waitFor(() => expect(screen.getByText("PREVIEW 0.4.17")).toBeTruthy());
  expect(container.querySelector(".status-host")!.textContent).toBe("Browser preview");
  expect(container.querySelector(".status-dot")!.classList.contains("desktop")).toBe(false);
  expect(container.querySelector(".open-project")).toHaveProperty("disabled", true);
  const menu = within(container.querySelector(".menu-bar") as HTMLElement);
  for (const item of ["เปิดโปรเจกต์", "นำเข้าต้นร่าง…", "ส่งออกต้นร่าง เป็นไฟล์ .txt…"]) {
    expect(menu.getByText(item), item).toHaveProperty("disabled", true);
  }
  // The chat cannot send or attach outside the desktop.
  expect(screen.getByRole("textbox", { name: "ข้อความถึง Kovra" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "ส่งข้อความ" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "แนบไฟล์" })).toHaveProperty("disabled", true);
  menu.getByText("Setting").click();
  await waitFor(() => expect(screen.getByText("การตั้ง key ใช้ได้ในแอป Desktop เท่านั้น")).toBeTruthy());
  expect(screen.getByText("บันทึกการเชื่อมต่อ")).toHaveProperty("disabled", true);
  expect(screen.getByText("ตั้ง key")).toHaveProperty("disabled", true);
});
