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

// A freshly cloned Node project: package.json names packages its node_modules lacks. The dialog says
// the project is not ready and why, lists what the install brings and where, and offers the install.
describe("a Node project whose node_modules lacks its packages", () => {
  const why = "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 2 รายการ: terser, uvu · กด ติดตั้ง dependencies อัตโนมัติ เพื่อรัน npm install ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run";
  const missing: RuntimeRequirements = {
    ready: false,
    message: why,
    action: "build",
    project_kind: "NODE",
    package_manager: "npm",
    missing_tools: [],
    install_available: true,
    installation_guidance: {
      packages: [
        { name: "terser", required_version: "4.8.0", section: "devDependencies" },
        { name: "uvu", required_version: "0.5.4", locked_version: "0.5.4", section: "devDependencies" },
      ],
      project_target: "node_modules",
      version_policy: "ยังไม่มี lockfile · npm install เลือกรุ่นตามช่วงใน package.json และเขียน package-lock.json ลงในโปรเจกต์",
    },
  };

  it("says it is not ready, why, and offers the install into node_modules", () => {
    const dialog = show(missing);
    expect(dialog.querySelector("h2")?.textContent).toBe("ยังเริ่มโปรเจกต์นี้ไม่ได้");
    const said = [...dialog.querySelectorAll("p")].filter((p) => p.textContent === why);
    expect(said).toHaveLength(1);
    expect(dialog.textContent).toContain("ติดตั้ง dependencies ใน: /home/u/demo/node_modules");
    expect(dialog.textContent).toContain("terser: 4.8.0 (package.json; ยังไม่ระบุรุ่นที่ resolve) · devDependencies");
    expect(screen.getByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" })).toBeTruthy();
    expect(dialog.textContent).not.toContain("เครื่องมือพร้อมแล้ว");
  });
});
