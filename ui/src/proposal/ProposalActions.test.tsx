// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gate } from "../test/fakeBridge";
import { errorMessage, kAnswerRefusedText } from "../errors/errorMessage";
import { refusedAnswer, unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import type { ApplyResult, Plan } from "./plan";
import { ProposalActions, type ProposalActionsProps } from "./ProposalActions";

// jsdom has no layout for Monaco: the diff shows its file as text.
vi.mock("../editor/PlanDiff", () => ({
  default: ({ file }: { file: { path: string; original: string; content: string } }) => (
    <pre aria-label={`Diff ข้อเสนอ ${file.path}`}>{`${file.original}→${file.content}`}</pre>
  ),
}));

const kProject = "project-abc";
const kProposal = "proposal-1";

function planOf(overrides: Partial<Plan> = {}): Plan {
  return {
    planId: "plan-1",
    proposalId: kProposal,
    projectId: kProject,
    issueId: "issue-1",
    operation: "modify",
    manifestHash: "sha256:00",
    writable: true,
    files: [
      { path: "app.py", original: "print(1)\n", content: "print(2)\n", originalHash: "sha256:a", contentHash: "sha256:b" },
      { path: "lib/util.py", original: "A = 1\n", content: "A = 2\n", originalHash: "sha256:c", contentHash: "sha256:d" },
    ],
    ...overrides,
  };
}

function resultOf(overrides: Partial<ApplyResult> = {}): ApplyResult {
  return {
    status: "APPLIED",
    projectId: kProject,
    issueId: "issue-1",
    files: ["app.py", "lib/util.py"],
    sourceCheck: { status: "PASSED", diagnostics: [], message: "" },
    memoryStatus: "SAVED",
    memoryError: null,
    ...overrides,
  };
}

/** Serves a prepare with a new plan id each time, and an apply that reports its two stages first. */
function serve(plan: () => Plan = planOf, result: () => ApplyResult = resultOf) {
  let prepared = 0;
  bridge.handlers.prepare_mutation_plan = () => ({ ...plan(), planId: `plan-${++prepared}` });
  bridge.handlers.apply_mutation_plan = (args) => {
    const channel = bridge.channel(args);
    channel.send({ stage: "validate", message: "Kovra กำลังตรวจสิทธิ์และต้นฉบับอีกครั้ง…" });
    channel.send({ stage: "write", message: "กำลังตรวจ hash ล็อกไฟล์ และเขียนตามแผน…" });
    return result();
  };
  bridge.handlers.cancel_api_request = () => null;
}

function renderActions(props: Partial<ProposalActionsProps> = {}) {
  const onApplying = vi.fn();
  const onApplied = vi.fn();
  const all: ProposalActionsProps = {
    proposalId: kProposal,
    projectId: kProject,
    disabled: false,
    dirtyPaths: [],
    onApplying,
    onApplied,
    ...props,
  };
  const view = render(<ProposalActions {...all} />);
  const rerender = (changes: Partial<ProposalActionsProps>) => view.rerender(<ProposalActions {...all} {...changes} />);
  return { onApplying, onApplied, rerender, view };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const dialogApply = () => button("Apply · เขียนไฟล์");

async function openDialog() {
  fireEvent.click(button("ตรวจแผนและดู Diff"));
  await screen.findByText("Kovra ตรวจแผนแล้ว · แก้ไฟล์เดิม · 2 ไฟล์");
}

// A test that gives no decision handler sees the refusal of an unknown command, as the desktop answers now.
beforeEach(() => bridge.reset());
afterEach(cleanup);

describe("the plan dialog", () => {
  it("prepares the plan, shows each file's diff, and applies that plan without preparing again", async () => {
    serve();
    const { onApplied, onApplying } = renderActions();
    await openDialog();
    expect(screen.getByRole("group", { name: "ไฟล์ในข้อเสนอ" }).textContent).toBe("app.pylib/util.py");
    expect(button("app.py").getAttribute("aria-pressed")).toBe("true");
    expect((await screen.findByLabelText("Diff ข้อเสนอ app.py")).textContent).toBe("print(1)\n→print(2)\n");
    fireEvent.click(button("lib/util.py"));
    expect(screen.getByText("lib/util.py · ต้นฉบับ / ข้อเสนอ")).toBeTruthy();
    expect((await screen.findByLabelText("Diff ข้อเสนอ lib/util.py")).textContent).toBe("A = 1\n→A = 2\n");
    expect(screen.getByText("ยังไม่มีไฟล์ถูกเขียน · กด Apply เพื่อยืนยันบันทึกตามแผน")).toBeTruthy();

    fireEvent.click(dialogApply());
    await screen.findByText("เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้");
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(1);
    expect(bridge.commands("apply_mutation_plan")).toEqual([
      expect.objectContaining({ planId: "plan-1", requestId: expect.stringMatching(/^[0-9a-f-]{36}$/) }),
    ]);
    expect(onApplied).toHaveBeenCalledWith(resultOf());
    expect(onApplying.mock.calls).toEqual([[true], [false], [true], [false]]);
    // Applied is final: the dialog shows the written plan and offers no second write.
    expect(screen.getByText("บันทึกแล้ว · Diff ก่อนบันทึก · แก้ไฟล์เดิม · 2 ไฟล์")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Apply · เขียนไฟล์" })).toBeNull();
    fireEvent.click(button("กลับไปแชท"));
    expect(screen.queryByRole("button", { name: "Apply" })).toBeNull();
    fireEvent.click(button("ตรวจแผนและดู Diff"));
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(1);
  });

  it("relays the apply's status messages while it writes", async () => {
    serve();
    const answer = gate<ApplyResult>();
    let channel: ReturnType<typeof bridge.channel> | undefined;
    bridge.handlers.apply_mutation_plan = (args) => {
      channel = bridge.channel(args);
      return answer.promise;
    };
    renderActions();
    await openDialog();
    fireEvent.click(dialogApply());
    await waitFor(() => expect(channel).toBeDefined());
    act(() => channel!.send({ stage: "write", message: "กำลังตรวจ hash ล็อกไฟล์ และเขียนตามแผน…" }));
    expect(screen.getByText("กำลังตรวจ hash ล็อกไฟล์ และเขียนตามแผน…")).toBeTruthy();
    // Closing is refused while the files are written.
    expect(button("กลับไปแชท").disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => answer.resolve(resultOf()));
    await screen.findByText("เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้");
  });

  it("cancels an apply at the service and reports that nothing was written", async () => {
    serve();
    const answer = gate<ApplyResult>();
    bridge.handlers.apply_mutation_plan = () => answer.promise;
    renderActions();
    await openDialog();
    fireEvent.click(dialogApply());
    fireEvent.click(await screen.findByRole("button", { name: "ยกเลิก Apply" }));
    expect(screen.getByText("กำลังยกเลิกและรอผลจาก Kovra…")).toBeTruthy();
    const applyId = bridge.commands("apply_mutation_plan")[0].requestId;
    expect(bridge.commands("cancel_api_request")).toEqual([{ requestId: applyId }]);
    await act(async () => answer.resolve(resultOf({ status: "CANCELLED", files: [] })));
    await screen.findByText("ยกเลิก Apply แล้ว ยังไม่มีไฟล์ถูกเขียน · เปิด Diff ใหม่เพื่อดำเนินการ");
    // The plan was used: only a fresh plan makes Apply possible again.
    expect(screen.queryByRole("button", { name: "Apply · เขียนไฟล์" })).toBeNull();
    fireEvent.click(button("กลับไปแชท"));
    expect(screen.queryByRole("button", { name: "Apply" })).toBeNull();
    await openDialog();
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(2);
    expect(dialogApply().disabled).toBe(false);
  });

  it("keeps a plan that touches an unsaved draft from being applied", async () => {
    serve();
    const { rerender } = renderActions({ dirtyPaths: ["lib/util.py"] });
    await openDialog();
    expect(dialogApply().disabled).toBe(true);
    expect(button("Apply").disabled).toBe(true);
    expect(screen.getByText("มีร่างยังไม่บันทึกในไฟล์ที่แผนจะแก้ กรุณาจัดการร่างก่อน Apply")).toBeTruthy();
    rerender({ dirtyPaths: [] });
    expect(dialogApply().disabled).toBe(false);
  });

  // The health check's preview of a proposal whose Apply was not approved: its footer says why it
  // cannot be written and names no button that is not there.
  it("shows a read-only plan without a way to apply it, and a footer that asks for no Apply", async () => {
    bridge.handlers.prepare_mutation_plan = () => planOf({ planId: "", writable: false, operation: "create" });
    renderActions({ healthFailed: true });
    fireEvent.click(button("ตรวจแผนและดู Diff"));
    await screen.findByText("Kovra ตรวจแผนแล้ว · สร้างไฟล์ใหม่ · 2 ไฟล์");
    expect(screen.queryByRole("button", { name: "Apply · เขียนไฟล์" })).toBeNull();
    const footer = document.querySelector(".plan-footer-status")!.textContent;
    expect(footer).toBe("ข้อเสนอนี้ไม่มีสิทธิ์เขียนไฟล์");
  });

  it.each([
    ["another project", planOf({ projectId: "project-other" }), "ผลตรวจแผนไม่ตรงกับโปรเจกต์หรือข้อเสนอ"],
    ["another proposal", planOf({ proposalId: "proposal-2" }), "ผลตรวจแผนไม่ตรงกับโปรเจกต์หรือข้อเสนอ"],
    ["no files", planOf({ files: [] }), "ผลตรวจแผนไม่ตรงกับโปรเจกต์หรือข้อเสนอ"],
    ["a writable plan without id", planOf({ planId: null }), "ผลตรวจแผนไม่ตรงกับโปรเจกต์หรือข้อเสนอ"],
  ])("refuses a plan for %s before showing it", async (_name, plan, message) => {
    bridge.handlers.prepare_mutation_plan = () => plan;
    renderActions();
    fireEvent.click(button("ตรวจแผนและดู Diff"));
    expect((await screen.findByText(message)).getAttribute("role")).toBe("alert");
    expect(screen.queryByRole("group", { name: "ไฟล์ในข้อเสนอ" })).toBeNull();
    expect(document.querySelector(".plan-footer-status")!.textContent).not.toContain("กด Apply");
  });

  it("shows a prepare failure of the service as its error line", async () => {
    bridge.handlers.prepare_mutation_plan = () => {
      throw {
        status: null,
        code: "SERVER_WORKFLOW_REQUIRED",
        message: "Server ยังไม่ได้อนุมัติ Apply หลังรับผลตรวจ",
        outcome: "not_written",
        body: null,
      };
    };
    renderActions();
    fireEvent.click(button("ตรวจแผนและดู Diff"));
    await screen.findByText(
      "SERVER_WORKFLOW_REQUIRED · Server ยังไม่ได้อนุมัติ Apply หลังรับผลตรวจ · ผลคำขอ: not_written",
    );
    expect(screen.queryByText("กำลังให้ Kovra ตรวจแผนจากข้อเสนอที่สำเร็จแล้ว…")).toBeNull();
  });
});

describe("Apply from the chat", () => {
  it.each([
    ["PASSED", "เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้"],
    ["FAILED", "เขียนสำเร็จ 2 ไฟล์ · health check พบ syntax ไม่ผ่าน ดูรายงานและผล Build/Test/Run"],
    ["INCOMPLETE", "เขียนสำเร็จ 2 ไฟล์ · ผลตรวจ syntax ยังไม่ครบ"],
  ])("prepares a fresh plan, applies it and reports a source check %s", async (check, text) => {
    serve(planOf, () => resultOf({ sourceCheck: { status: check } }));
    const { onApplied } = renderActions();
    fireEvent.click(button("Apply"));
    expect((await screen.findByText(text)).getAttribute("role")).toBe("status");
    expect(bridge.calls.map((call) => call.cmd).filter((cmd) => cmd !== "proposal_action_decision")).toEqual([
      "prepare_mutation_plan",
      "apply_mutation_plan",
    ]);
    expect(onApplied).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("button", { name: "Apply" })).toBeNull();
  });

  it("refuses at the last step when a draft of a planned file appeared while the plan was made", async () => {
    serve();
    const prepared = gate<Plan>();
    bridge.handlers.prepare_mutation_plan = () => prepared.promise;
    const { rerender } = renderActions();
    fireEvent.click(button("Apply"));
    rerender({ dirtyPaths: ["app.py"] });
    await act(async () => prepared.resolve(planOf()));
    await screen.findByText("มีร่างยังไม่บันทึกในไฟล์ที่แผนจะแก้ กรุณาจัดการร่างก่อน Apply");
    expect(screen.getByText("Apply ไม่สำเร็จ · เปิด Diff เพื่อตรวจสอบก่อนดำเนินการอีกครั้ง")).toBeTruthy();
    expect(bridge.commands("apply_mutation_plan")).toHaveLength(0);
  });

  it.each([
    ["a result for another issue", () => resultOf({ issueId: "issue-9" }), "ผล Apply ไม่ตรงกับแผน กรุณาตรวจ Project Space"],
    [
      "a refused apply",
      () => {
        throw { status: null, code: "APPLY_PLAN_CHANGED", message: "แผนเปลี่ยน", outcome: "not_written", body: null };
      },
      "APPLY_PLAN_CHANGED · แผนเปลี่ยน · ผลคำขอ: not_written",
    ],
  ])("reports %s as a failed apply and keeps the plan used", async (_name, result, message) => {
    serve(planOf, result as () => ApplyResult);
    const { onApplied } = renderActions();
    fireEvent.click(button("Apply"));
    await screen.findByText(message);
    expect(screen.getByText("Apply ไม่สำเร็จ · เปิด Diff เพื่อตรวจสอบก่อนดำเนินการอีกครั้ง")).toBeTruthy();
    expect(onApplied).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Apply" })).toBeNull();
  });

  // An Apply from the chat prepares its plan, then applies it: two commands of one press. An apply
  // that could not send its first request says that nothing was sent only when the plan came from an
  // earlier press (the dialog); after this press's prepare was answered its result is not known.
  const cause = "http://127.0.0.1:9: ไม่มี server รับการเชื่อมต่อที่ address และ port นี้ (ถูกปฏิเสธ) · ตรวจ Kovra server ใน Tools → Setting";
  const unsentApply = unsentNetworkFailure(cause);
  it.each([
    ["after the press's own prepare was answered", false, `NETWORK · ${unknownNetworkText(cause)} · ผลคำขอ: unknown`],
    ["with the plan the dialog prepared before", true, `NETWORK · ${unsentApply.message} · ผลคำขอ: not_sent`],
  ])("reports an apply that could not be sent %s", async (_name, fromDialog, line) => {
    serve(planOf, () => {
      throw unsentApply;
    });
    renderActions();
    if (fromDialog) {
      await openDialog();
      fireEvent.click(dialogApply());
    } else {
      fireEvent.click(button("Apply"));
    }
    await screen.findByText(line);
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(1);
    expect(bridge.commands("apply_mutation_plan")).toHaveLength(1);
  });

  // The service answered the apply-plan request with a plan the desktop refused: the Apply says it was
  // answered and nothing was written, never that the request was not sent.
  it("reports a prepared plan whose binding the desktop refused as an answer it did not act on", async () => {
    serve();
    bridge.handlers.prepare_mutation_plan = () =>
      Promise.reject(refusedAnswer("APPLY_PLAN_INVALID", "แผนไม่ตรงกับผลสำเร็จและสิทธิ์ของ Kovra"));
    renderActions();
    fireEvent.click(button("Apply"));
    await screen.findByText(
      `APPLY_PLAN_INVALID · แผนไม่ตรงกับผลสำเร็จและสิทธิ์ของ Kovra · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
    );
    expect(screen.getByText("Apply ไม่สำเร็จ · เปิด Diff เพื่อตรวจสอบก่อนดำเนินการอีกครั้ง")).toBeTruthy();
    expect(bridge.commands("apply_mutation_plan")).toHaveLength(0);
  });

  it("says so when the files were written but the applied-change record was not", async () => {
    serve(planOf, () => resultOf({ memoryStatus: "FAILED", memoryError: "disk full" }));
    const { onApplied } = renderActions();
    fireEvent.click(button("Apply"));
    await screen.findByText("ไฟล์ถูกเขียนแล้ว แต่บันทึก Breadcrumb ไม่ครบ: disk full");
    expect(screen.getByText("เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้")).toBeTruthy();
    expect(onApplied).toHaveBeenCalledTimes(1);
  });

  it("is disabled while the program runs, and says why on hover", async () => {
    serve();
    renderActions({ disabled: true, runtimeBusy: true });
    expect(button("Apply").disabled).toBe(true);
    expect(button("ตรวจแผนและดู Diff").disabled).toBe(true);
    fireEvent.pointerEnter(button("Apply").parentElement!);
    expect(screen.getByRole("tooltip").textContent).toBe("กำลังรันโปรแกรม");
    fireEvent.pointerLeave(button("Apply").parentElement!);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("the service's decision", () => {
  it("applies once by itself when the service asks for a fresh apply plan", async () => {
    serve();
    bridge.handlers.proposal_action_decision = () => ({ command: "REQUEST_FRESH_APPLY_PLAN" });
    const { rerender } = renderActions({ autoApply: true });
    await screen.findByText("เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้");
    rerender({ autoApply: true, runtimeBusy: true });
    rerender({ autoApply: true, runtimeBusy: false });
    await act(async () => {});
    expect(bridge.commands("apply_mutation_plan")).toHaveLength(1);
    expect(bridge.commands("proposal_action_decision")[0]).toEqual({
      proposalId: kProposal,
      autoApply: true,
      disabled: false,
      runtimeBusy: false,
      dirty: false,
      healthFailed: false,
    });
  });

  it("does nothing on another command", async () => {
    serve();
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    renderActions({ autoApply: true });
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(1));
    await act(async () => {});
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(0);
  });

  // The question is asked again whenever the window's work changes (a run, a new turn). Its failure is
  // the card's own and is shown as such, with Auto Apply on or off; once a later question of the card
  // is answered (the certificate was mended, the service is back), the line no longer holds and goes.
  it.each<[string, unknown, Partial<ProposalActionsProps>, Partial<ProposalActionsProps>]>([
    [
      "during a Build/Test/Run press, Auto Apply off",
      unsentNetworkFailure("https://kovra.example: certificate ไม่ผ่านการตรวจ"),
      { runtimeBusy: true, disabled: true },
      {},
    ],
    [
      "during a Test press, Auto Apply on",
      unsentNetworkFailure("https://kovra.example: certificate ไม่ผ่านการตรวจ"),
      { autoApply: true, runtimeBusy: true, disabled: true },
      { autoApply: true },
    ],
    [
      "during a new chat turn, Auto Apply off",
      { status: null, code: "APPLY_PLAN_INVALID", message: "ข้อเสนอนี้หมดอายุหรือถูกแทนที่ กรุณาส่งคำขอใหม่", outcome: "not_sent", body: null },
      { disabled: true },
      {},
    ],
  ])("shows its own failed question %s until a later question is answered", async (_name, failure, during, after) => {
    serve();
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    const { rerender } = renderActions(after);
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(1));
    bridge.handlers.proposal_action_decision = () => Promise.reject(failure);
    rerender(during);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(errorMessage(failure));
    // The question fails again when the work ends; then it is answered.
    rerender(after);
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(3));
    expect(screen.getByRole("alert").textContent).toBe(errorMessage(failure));
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    rerender(during);
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(4));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(bridge.commands("prepare_mutation_plan")).toHaveLength(0);
  });

  // The service's question asked for the apply: its answer is the press's first, so a prepare that
  // could not be sent afterwards does not say that nothing of the press reached the service.
  it("reads the automatic apply's unsent prepare as part of the press whose question was answered", async () => {
    const cause = "https://kovra.example: ใบรับรอง TLS ของ server หมดอายุแล้ว";
    bridge.handlers.proposal_action_decision = () => ({ command: "REQUEST_FRESH_APPLY_PLAN" });
    bridge.handlers.prepare_mutation_plan = () => Promise.reject(unsentNetworkFailure(cause));
    renderActions({ autoApply: true });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(unknownNetworkText(cause));
    expect(alert.textContent).toContain("ผลคำขอ: unknown");
    expect(alert.textContent).not.toContain("not_sent");
  });

  it("shows a failed decision request of an answer with Auto Apply and still lets the user review and apply", async () => {
    serve();
    renderActions({ autoApply: true });
    expect((await screen.findByText("Command proposal_action_decision not found")).getAttribute("role")).toBe(
      "alert",
    );
    await openDialog();
    expect(dialogApply().disabled).toBe(false);
    fireEvent.click(dialogApply());
    await screen.findByText("เขียนสำเร็จ 2 ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้");
  });
});
