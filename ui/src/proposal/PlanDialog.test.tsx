// @vitest-environment jsdom
// The plan dialog beside its diff: every byte the plan's Apply writes is shown, also those that the
// diff cannot draw (line breaks).
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Plan } from "./plan";
import { PlanDialog } from "./PlanDialog";

// jsdom has no layout for Monaco: the diff shows its file as text.
vi.mock("../editor/PlanDiff", () => ({
  default: ({ file }: { file: { path: string; original: string; content: string } }) => (
    <pre aria-label={`Diff ข้อเสนอ ${file.path}`}>{`${file.original}→${file.content}`}</pre>
  ),
}));

afterEach(cleanup);

function planWith(original: string, content: string): Plan {
  return {
    planId: "plan-1",
    proposalId: "proposal-1",
    projectId: "project-1",
    issueId: "issue-1",
    operation: "modify",
    manifestHash: "sha256:00",
    writable: true,
    files: [{ path: "app.py", original, content, originalHash: "sha256:a", contentHash: "sha256:b" }],
  };
}

const notShown = "Diff ด้านล่างไม่แสดงจุดนี้ แต่ Apply จะเขียนตามนี้";

describe("the notes beside the diff", () => {
  it.each<[string, string, string, string[]]>([
    ["a final line feed added", "print(1)", "print(1)\n", [`ข้อเสนอเพิ่มการขึ้นบรรทัดใหม่ท้ายไฟล์ที่ต้นฉบับไม่มี · ${notShown}`]],
    ["a final line feed taken away", "a = 1\nprint(a)\n", "a = 1\nprint(a)", [`ข้อเสนอลบการขึ้นบรรทัดใหม่ท้ายไฟล์ของต้นฉบับ · ${notShown}`]],
    ["line breaks from CRLF to LF", "a = 1\r\nprint(a)\r\n", "a = 1\nprint(a)\n", [`ข้อเสนอเปลี่ยนการขึ้นบรรทัดจาก CRLF เป็น LF · ${notShown}`]],
    [
      "a final line feed added to a file whose line breaks become mixed",
      "a = 1\r\nprint(a)",
      "a = 1\r\nprint(a)\n",
      [`ข้อเสนอเพิ่มการขึ้นบรรทัดใหม่ท้ายไฟล์ที่ต้นฉบับไม่มี · ${notShown}`, `ข้อเสนอเปลี่ยนการขึ้นบรรทัดจาก CRLF เป็น CRLF และ LF ปนกัน · ${notShown}`],
    ],
    ["a change the diff draws by itself", "print(1)\n", "print(2)\n", []],
    ["a new file", "", "print(1)\n", []],
  ])("%s", (_name, original, content, notes) => {
    render(
      <PlanDialog
        plan={planWith(original, content)}
        error=""
        status=""
        applying={false}
        applied={false}
        used={false}
        dirty={false}
        blocked={false}
        runtimeBusy={false}
        close={() => {}}
        onApply={() => {}}
        onCancelApply={() => {}}
      />,
    );
    expect(screen.queryAllByRole("note").map((line) => line.textContent)).toEqual(notes);
  });
});
