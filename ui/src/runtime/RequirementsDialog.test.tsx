// @vitest-environment jsdom
// The requirements dialog of a Python project: the manual steps name the project's own packages (and
// nothing for a requirements file that names none), and why the last installation failed stands
// before the manual steps, not under them.
import "../test/installFakeBridge";
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { kNothingToInstall, RequirementsDialog } from "./RequirementsDialog";
import type { GuidancePackage, RuntimeRequirements } from "./runtimeTypes";

afterEach(() => cleanup());

const notInstalled = (packages: GuidancePackage[], more: Partial<RuntimeRequirements> = {}): RuntimeRequirements => ({
  ready: false,
  message: "ยังไม่ได้ติดตั้ง dependencies ใน venv ของโปรเจกต์",
  action: "test",
  project_kind: "PYTHON",
  install_available: true,
  installation_guidance: { packages, project_target: "target/kovra-python-venv" },
  ...more,
});

function show(result: RuntimeRequirements, error = "") {
  const noop = () => {};
  render(
    <RequirementsDialog
      result={result}
      projectRoot="/home/u/demo"
      checking={false}
      error={error}
      recheck={noop}
      close={noop}
      install={noop}
      cancelInstall={noop}
    />,
  );
  return screen.getByRole("dialog");
}

const steps = (dialog: HTMLElement) => [...dialog.querySelectorAll(".python-install-step h4")].map((h) => h.textContent);

describe("the manual installation of a Python project", () => {
  it.each([
    ["a requirements file that names nothing", [], [], true],
    [
      "the project's own packages",
      [
        { name: "requests", required_version: "==2.31.0" },
        { name: "rich", required_version: ">=13" },
      ],
      ["ติดตั้ง requests", "ติดตั้ง rich"],
      false,
    ],
  ])("for %s", (_name, packages, expected, nothing) => {
    const dialog = show(notInstalled(packages));
    expect(steps(dialog)).toEqual(expected);
    expect(dialog.textContent).not.toMatch(/Flask|Pillow/);
    expect(dialog.textContent?.includes(kNothingToInstall)).toBe(nothing);
  });
});

describe("a failed installation", () => {
  const cause = "ยังไม่ได้ติดตั้ง dependencies · เข้าถึง https://pypi.org/simple ไม่ได้: ชื่อ host ไม่พบ";
  const failed = notInstalled([{ name: "requests", required_version: "==2.31.0" }], {
    message: cause,
    installation_failure: { code: "PYTHON_DEPENDENCY_INSTALL_FAILED", message: "pip output\n" + cause },
  });
  const before = (first: Element, second: Element) =>
    (first.compareDocumentPosition(second) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

  it.each([
    ["when the dialog is opened again", ""],
    ["right after the installation, as the dialog's error", cause],
  ])("says its cause before the manual steps %s", (_name, error) => {
    const dialog = show(failed, error);
    const said = [...dialog.querySelectorAll("p")].filter((p) => p.textContent === cause);
    // Said once, not twice.
    expect(said).toHaveLength(1);
    expect(before(said[0], dialog.querySelector(".python-manual-install")!)).toBe(true);
  });
});
