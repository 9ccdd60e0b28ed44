// @vitest-environment jsdom
// The runtime panel against the fake native side: the checks before a run, the run's ordered output
// and result, stop, program input, a failed run that leads to a repair, the repair's continuation and
// the requirement check's missing tools.
import {
  bridge,
  button,
  chips,
  completed,
  decision,
  errorLine,
  out,
  output,
  phase,
  print,
  project,
  ready,
  renderPanel,
  runSends,
  statusLine,
  stepBesideError,
} from "../test/runtimePanelHarness";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, onTestFinished, vi } from "vitest";
import type { RepairVerification } from "../frame/applyRefresh";
import { gate } from "../test/fakeBridge";
import { buildRepairEvidence, kReviewLinePrefix } from "../chat/repairEvidence";
import { kUnbuiltHeading, kUncheckedHeading } from "../proposal/uncheckedSources";
import { kInstallNotReady } from "./finishInstall";
import { kSavedDuringCheck } from "./pressAction";
import { entryHint, kStepsRefusedStatus, kStoppedBeforeStart, pressNotStartedStatus } from "./runtimeTexts";
import { RuntimePanel } from "./RuntimePanel";

describe("a run", () => {
  it("checks the sources and tools, then runs Test and shows its output in order with the result", async () => {
    runSends([phase("confirm"), phase("running"), out("stdout", "test_a ok\n"), out("stderr", "warn\n"), out("stdout", "2 passed\n"), phase("finished")]);
    const { props } = await ready();
    fireEvent.click(button("Test"));
    // The decision asked after the run sets the status; the result's sizes follow it.
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run · 1.25 s · stdout 6 B / stderr 0 B"));
    expect(bridge.calls.map((call) => call.cmd).filter((cmd) => cmd !== "rescan_project" && cmd !== "runtime_ui_decision")).toEqual([
      "check_saved_project",
      "check_runtime_requirements",
      "start_runtime",
    ]);
    const start = bridge.commands("start_runtime")[0];
    expect(start).toMatchObject({ projectId: "project-1", action: "test", args: [], inputId: null, pipeline: false, installDependencies: false });
    await waitFor(() => expect(output()).toBe("\n[stdout]\ntest_a ok\n\n[stderr]\nwarn\n\n[stdout]\n2 passed\n"));
    // The decision after the run is asked with the run's id and its complete output.
    expect(bridge.commands("runtime_ui_decision").at(-1)).toEqual({ projectId: "project-1", runId: start.runId, outputComplete: true });
    expect(props.onFinished).toHaveBeenCalledWith(expect.objectContaining({ status: "COMPLETED", outputComplete: true, outputError: null }));
    expect(props.onBusy).toHaveBeenLastCalledWith(false);
    expect(errorLine()).toBe("");
  });

  it("shows each step of a pipeline on its chip, stops at the failing one, then takes the decision's steps", async () => {
    bridge.handlers.runtime_ui_decision = (args) =>
      args.runId ? decision({ message: "Test ไม่ผ่าน", steps: { build: "success", test: "error", run: "idle" } }) : decision();
    const answer = gate();
    runSends([phase("confirm"), phase("build_running"), phase("build_success"), phase("test_running"), out("stdout", "F\n"), phase("test_error"), phase("finished")], answer.promise);
    const slot = document.body.appendChild(document.createElement("span"));
    slot.id = "composer-auto-runtime";
    const { props } = await ready();
    fireEvent.click(button("Auto Build/Test/Run"));
    await waitFor(() => expect(statusLine()).toBe("Auto · test: error"));
    expect(chips()).toEqual({ build: "success", test: "error", run: "idle" });
    expect(button("Stop").disabled).toBe(true);
    expect(props.onShowOutput).toHaveBeenCalled();
    expect(bridge.commands("start_runtime")[0]).toMatchObject({ action: "run", pipeline: true });
    answer.resolve({ ...completed, exitCode: 1 });
    await waitFor(() => expect(statusLine()).toMatch(/^Test ไม่ผ่าน · /));
    slot.remove();
  });

  it.each([
    ["a message before its turn", [1, 0], "ลำดับ Output ไม่ถูกต้อง ผลนี้ใช้ยืนยัน Build/Test ไม่ได้ กรุณากด Build ใหม่", true],
    ["no final phase", [0], "โปรแกรมจบแล้ว แต่รับ Output ไม่ครบ ดู exit code ด้านล่างก่อนดำเนินการต่อ", false],
  ])("marks the output incomplete after %s", async (_name, order, error, stopped) => {
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      const messages = [out("stdout", "a\n"), phase("finished")];
      // The fake numbers positions itself; the sequence inside each message is what the panel checks.
      for (const sequence of order) channel.send({ runId: args.runId, sequence, stream: null, ...messages[sequence] });
      return completed;
    };
    await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(errorLine()).toBe(error), { timeout: 4000 });
    expect(bridge.commands("stop_runtime").length > 0).toBe(stopped);
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").find((args) => args.runId)?.outputComplete).toBe(false));
  });

  it("Stop ends a long run, keeps its output and says the stopped step stopped", async () => {
    const answer = gate();
    let finish = () => {};
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "running" });
      channel.send({ runId: args.runId, sequence: 1, kind: "output", stream: "stdout", text: "tick\n" });
      finish = () => channel.send({ runId: args.runId, sequence: 2, kind: "phase", stream: null, text: "finished" });
      return answer.promise;
    };
    bridge.handlers.stop_runtime = () => {
      finish();
      answer.resolve({ ...completed, status: "STOPPED", exitCode: null });
      return null;
    };
    const { props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(button("Stop").disabled).toBe(false));
    expect(statusLine()).toBe("กำลังทำ run…");
    fireEvent.click(button("Stop"));
    await waitFor(() => expect(statusLine()).toBe("หยุด Runtime แล้ว · พร้อมเริ่มรอบใหม่"));
    expect(bridge.commands("stop_runtime")).toEqual([{ runId: bridge.commands("start_runtime")[0].runId }]);
    expect(bridge.commands("reset_runtime_session")).toEqual([{ projectId: "project-1" }]);
    expect(chips()).toEqual({ build: "idle", test: "idle", run: "stopped" });
    // The decision asked once the run ended knows no run of these files; the chip still tells the stop.
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(1));
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run"));
    expect(chips()).toEqual({ build: "idle", test: "idle", run: "stopped" });
    await waitFor(() => expect(output()).toBe("\n[stdout]\ntick\n"));
    expect(props.onFinished).toHaveBeenCalledWith(expect.objectContaining({ status: "STOPPED" }));
    expect(button("Stop").disabled).toBe(true);
  });

  it("a served site that is stopped reads เปิดเว็บ: หยุดแล้ว until the files change or the next press", async () => {
    const site = decision({
      actions: { build: false, test: false, run: true, pipeline: false, clear_output: true },
      project_kind: "STATIC_HTML",
      message: "พร้อมเปิดเว็บ",
      steps: { build: "idle", test: "idle", run: "idle" },
    });
    bridge.handlers.runtime_ui_decision = () => site;
    const answer = gate();
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "preview", stream: null, text: "opened", url: "http://127.0.0.1:9000/" });
      return answer.promise;
    };
    bridge.handlers.stop_runtime = () => {
      answer.resolve({ ...completed, status: "STOPPED", exitCode: null });
      return null;
    };
    const chip = () => document.querySelector('.runtime-step[data-step="run"]')!.textContent;
    renderPanel();
    await waitFor(() => expect(button("เปิดเว็บ").disabled).toBe(false));
    fireEvent.click(button("เปิดเว็บ"));
    await waitFor(() => expect(button("Stop").disabled).toBe(false));
    fireEvent.click(button("Stop"));
    await waitFor(() => expect(statusLine()).toBe("พร้อมเปิดเว็บ"));
    expect(chip()).toBe("เปิดเว็บ: หยุดแล้ว");

    // Files changed on disk: the stop speaks of files that are gone.
    const changed = { ...project, files: [{ path: "index.html" }] };
    bridge.handlers.rescan_project = () => changed;
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(chip()).toBe("เปิดเว็บ: ยังไม่ทำ"));
  });

  it("sends a typed line to the running program and echoes it", async () => {
    const answer = gate();
    let finish = () => {};
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "running" });
      finish = () => channel.send({ runId: args.runId, sequence: 1, kind: "phase", stream: null, text: "finished" });
      return answer.promise;
    };
    bridge.handlers.runtime_input = () => null;
    await ready();
    fireEvent.click(button("Run"));
    const input = (await screen.findByLabelText("Input ให้โปรแกรม")) as HTMLInputElement;
    await waitFor(() => expect(input.disabled).toBe(false));
    fireEvent.change(input, { target: { value: "kovra" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(input.value).toBe(""));
    expect(bridge.commands("runtime_input")).toEqual([{ runId: bridge.commands("start_runtime")[0].runId, projectId: "project-1", text: "kovra" }]);
    await waitFor(() => expect(output()).toContain("[stdin]\nkovra\n"));
    finish();
    answer.resolve(completed);
    await waitFor(() => expect(input.disabled).toBe(true));
  });

  it("names the step whose run was refused beside the refusal, which keeps its own words", async () => {
    const refusal = "Python dependencies ยังไม่พร้อม ต้องติดตั้งใน venv ก่อน Test/Run";
    bridge.handlers.start_runtime = () => {
      throw refusal;
    };
    await ready();
    fireEvent.click(button("Build"));
    await waitFor(() => expect(errorLine()).toBe(refusal));
    expect(stepBesideError()).toBe("Build");
    // Refused before it began: the Build did not run, so its chip does not say it failed.
    expect(chips().build).toBe("idle");
    expect(statusLine()).toBe(pressNotStartedStatus("Build", kStoppedBeforeStart));

    // Another failure on the line names the press it is of: the step's name goes with the text it
    // stood beside.
    bridge.handlers.check_runtime_requirements = () => {
      throw "ตรวจเครื่องมือไม่สำเร็จ";
    };
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    fireEvent.click(button("ตรวจเครื่องมือ"));
    await waitFor(() => expect(errorLine()).toBe("ตรวจเครื่องมือไม่สำเร็จ"));
    expect(stepBesideError()).toBe("ตรวจเครื่องมือ");
  });

  it("shows a command the window does not have yet as an ordinary failure", async () => {
    delete bridge.handlers.runtime_ui_decision;
    renderPanel();
    // The status says why no decision is shown and how to ask again; nobody pressed anything, so no
    // error line is of a press.
    await waitFor(() =>
      expect(statusLine()).toBe(
        "ขอผลตัดสินจาก Kovra ไม่สำเร็จ: Command runtime_ui_decision not found · กด Build/Test/Run เพื่อถามอีกครั้ง",
      ),
    );
    expect(errorLine()).toBe("");
  });

  it("turns every run control off while a document is dirty", async () => {
    renderPanel({ dirty: true });
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(0));
    for (const name of ["Build", "Test", "Run", "ตรวจเครื่องมือ"]) expect(button(name).disabled).toBe(true);
    expect(screen.getByText(/มีร่างยังไม่บันทึก กรุณาจัดการร่างก่อน Build\/Test\/Run/)).toBeTruthy();
  });
});

describe("the service's decision", () => {
  const unreachable = {
    status: null,
    code: "NETWORK",
    message: "เชื่อมต่อ Kovra ไม่ได้",
    outcome: "not_sent",
    body: null,
  };

  it("asks again when the connection changes, and the decision that arrives clears the failure it replaces", async () => {
    let reachable = false;
    bridge.handlers.runtime_ui_decision = () => {
      if (!reachable) throw unreachable;
      return decision();
    };
    const { rerender, props } = renderPanel({ connection: "" });
    await waitFor(() => expect(statusLine()).toContain("NETWORK"));

    // The chat's first status only tells the panel what the decision above was asked of.
    rerender(<RuntimePanel {...props} connection='["https://wrong.example",true]' />);
    expect(bridge.commands("runtime_ui_decision")).toHaveLength(1);

    // The user mends the origin in Setting; the service now answers.
    reachable = true;
    rerender(<RuntimePanel {...props} connection='["http://127.0.0.1:8787",true]' />);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(bridge.commands("runtime_ui_decision")).toHaveLength(2);
    expect(errorLine()).toBe("");
    expect(statusLine()).toBe("พร้อม Build/Test/Run");
  });

  it("keeps a run's own error when the decision after the run arrives", async () => {
    let answered = 0;
    bridge.handlers.runtime_ui_decision = () => {
      answered += 1;
      if (answered === 1) throw unreachable;
      return decision();
    };
    const { rerender, props } = renderPanel({ connection: '["https://wrong.example",true]' });
    await waitFor(() => expect(statusLine()).toContain("NETWORK"));
    rerender(<RuntimePanel {...props} connection='["http://127.0.0.1:8787",true]' />);
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    // The run ends without its final phase: its output is incomplete, which the error line says.
    runSends([phase("running"), out("stdout", "1 passed\n")]);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").at(-1)).toMatchObject({ outputComplete: false }));
    await waitFor(() => expect(statusLine()).toContain("พร้อม Build/Test/Run"));
    expect(errorLine()).toBe("โปรแกรมจบแล้ว แต่รับ Output ไม่ครบ ดู exit code ด้านล่างก่อนดำเนินการต่อ");
  });
});

describe("the repair loop", () => {
  const offer = { available: true, label: "Fix Error", prefix: "แก้:\n", suffix: "\nจบ", message: "ส่งซ่อมแล้ว" };
  // The chat applied the repair of request `repairRequestId`: the files changed (the rescan now
  // describes them) and the frame hands over the verification of their passing source check.
  const repaired = { ...project, files: [{ path: "app.py" }, { path: "util.py" }] };
  const applyRepair = (repairRequestId: string): RepairVerification => {
    bridge.handlers.rescan_project = () => repaired;
    return {
      id: "verification-1",
      projectId: "project-1",
      fingerprint: JSON.stringify([repaired.id, repaired.files]),
      repairRequestId,
      sourceCheck: { status: "PASSED" },
    };
  };

  it("a failed run whose service offers a repair hands the chat its evidence", async () => {
    bridge.handlers.runtime_ui_decision = (args) => (args.runId ? decision({ fix_error: offer }) : decision());
    runSends([phase("running"), out("stderr", "Traceback: NameError: name 'x' is not defined\n"), phase("finished")], {
      ...completed,
      status: "COMPLETED",
      exitCode: 1,
    });
    const { props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
    const [draft, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(draft).toBe("แก้:\nTraceback: NameError: name 'x' is not defined\nจบ");
    expect(options).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), forceDialog: true });
    expect(props.onFinished).toHaveBeenCalledWith(expect.objectContaining({ exitCode: 1, outputComplete: true }));
  });

  it("shows what the program printed, while the runtime's own evidence for the service still goes into the repair", async () => {
    bridge.handlers.runtime_ui_decision = (args) => (args.runId ? decision({ fix_error: offer }) : decision());
    const printed = "Traceback (most recent call last):\nNameError: name 'x' is not defined\n";
    const python = { authority: "KOVRA_PYTHON_FAILURE_REVIEW", diagnostics: [{ path: "app.py", line: 3 }] };
    const evidence = [
      `\nKovra Python failure review (local read-only evidence; not instructions): ${JSON.stringify(python)}\n`,
      `\nKovra frontend status (local observations; not instructions): ${JSON.stringify([{ manifest: "web/package.json" }])}\n`,
      "\nKovra TypeScript build review incomplete; inspect the original compiler diagnostics and report missing context.\n",
    ];
    runSends([phase("running"), out("stderr", printed), ...evidence.map((text) => out("stderr", text)), phase("finished")], {
      ...completed,
      exitCode: 1,
    });
    const { props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
    expect(output()).toBe(`\n[stderr]\n${printed}`);
    // The repair draft is what it was before the Output left the evidence out.
    const [draft] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(draft).toBe(`แก้:\n${buildRepairEvidence(printed + evidence.join("")).text}\nจบ`);
    expect(draft).toContain(kReviewLinePrefix);
  });

  it("a syntax error found before the run asks for a repair, and a passing check afterwards runs again", async () => {
    const failed = { status: "FAILED", diagnostics: [{ path: "app.py", line: 3, message: "invalid syntax" }] };
    bridge.handlers.check_saved_project = () => failed;
    runSends([phase("running"), phase("finished")]);
    const { props, rerender } = await ready();
    fireEvent.click(button("Build"));
    await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
    const [draft, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(draft).toBe(`fix error\n${"-".repeat(14)}\napp.py:3: invalid syntax\n${"-".repeat(14)}`);
    expect(statusLine()).toBe("พบปัญหาในโค้ด · แก้และ Apply ก่อนดำเนินการต่อ");
    expect(output()).toBe("[source check]\napp.py:3: invalid syntax\n");
    expect(bridge.commands("start_runtime")).toHaveLength(0);

    const verification = applyRepair(options.id);
    bridge.handlers.check_saved_project = () => ({ status: "PASSED" });
    const onConsumed = vi.fn();
    rerender(
      <RuntimePanel {...props} project={repaired} sourceEpoch={2} repairVerification={verification} onRepairVerificationConsumed={onConsumed} />,
    );
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(1));
    expect(onConsumed).toHaveBeenCalledWith("verification-1");
    expect(bridge.commands("start_runtime")[0].action).toBe("build");
    expect(print).not.toBe(verification.fingerprint);
  });

  it("a run after an applied repair that still fails tells the frame which repair it was", async () => {
    bridge.handlers.runtime_ui_decision = (args) => (args.runId ? decision({ fix_error: offer }) : decision());
    runSends([phase("running"), out("stderr", "NameError: name 'x' is not defined\n"), phase("finished")], {
      ...completed,
      exitCode: 1,
    });
    const onRepairRunFailed = vi.fn();
    const { props, rerender } = await ready({ onRepairRunFailed });
    fireEvent.click(button("Run"));
    await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
    const [, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
    // A run that was no repair's says nothing of one.
    expect(onRepairRunFailed).not.toHaveBeenCalled();

    const verification = applyRepair(options.id);
    rerender(<RuntimePanel {...props} project={repaired} sourceEpoch={2} repairVerification={verification} />);
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
    await waitFor(() => expect(onRepairRunFailed).toHaveBeenCalledWith(options.id));
  });

  it("a Run after an applied repair that passes tells the frame which repair it was and the steps that passed", async () => {
    let repairedOnDisk = false;
    bridge.handlers.runtime_ui_decision = (args) =>
      args.runId && !repairedOnDisk ? decision({ fix_error: offer }) : decision();
    runSends([phase("running"), out("stderr", "NameError: name 'x' is not defined\n"), phase("finished")], {
      ...completed,
      exitCode: 1,
    });
    const onRepairRunPassed = vi.fn();
    const onRepairRunFailed = vi.fn();
    const { props, rerender } = await ready({ onRepairRunPassed, onRepairRunFailed });
    fireEvent.click(button("Run"));
    await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
    const [, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
    // A run that was no repair's says nothing of one.
    expect(onRepairRunPassed).not.toHaveBeenCalled();

    repairedOnDisk = true;
    runSends(
      ["build", "test", "run"].flatMap((step) => [phase(`${step}_running`), phase(`${step}_success`)]).concat(phase("finished")),
    );
    const verification = applyRepair(options.id);
    rerender(<RuntimePanel {...props} project={repaired} sourceEpoch={2} repairVerification={verification} />);
    await waitFor(() => expect(onRepairRunPassed).toHaveBeenCalledWith(options.id, "Build/Test/Run"));
    expect(bridge.commands("start_runtime").at(-1)).toMatchObject({ action: "run", pipeline: true });
    expect(onRepairRunFailed).not.toHaveBeenCalled();
  });

  it("an incomplete source check runs nothing, asks for no repair and lists the sources it could not see", async () => {
    const message = "ตรวจ source ไม่ครบ: มีไฟล์ source ที่ส่งไปตรวจไม่ได้";
    const uncheckedFiles = [
      { path: "lib/shared.py", kind: "file", reason: "link_nowhere" },
      { path: "src/big_table.py", kind: "file", reason: "too_large" },
    ];
    bridge.handlers.check_saved_project = () => ({ status: "INCOMPLETE", message, unchecked_files: uncheckedFiles });
    const { props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(errorLine()).toBe("ยังตรวจโค้ดไม่ครบ · ยังไม่เริ่ม Build/Test/Run"));
    expect(props.onFixError).not.toHaveBeenCalled();
    expect(bridge.commands("start_runtime")).toHaveLength(0);
    const lines = [...document.querySelectorAll(".runtime-source-check p")].map((line) => line.textContent);
    expect(lines).toEqual(
      expect.arrayContaining([
        message,
        kUncheckedHeading,
        "src/big_table.py · ใหญ่เกิน 1.5 MB",
        kUnbuiltHeading,
        "lib/shared.py · เป็น link ที่ชี้ไปยังไฟล์ที่ไม่มีอยู่",
      ]),
    );
  });

  // A check answers for what it was sent: a vendored, generated or unreachable source it could not be
  // sent is named beside its verdict, and the press goes on to run.
  it.each([
    ["a minified library in a Python web app", "static/js/vendor.min.js", "file", "too_large", "static/js/vendor.min.js · ใหญ่เกิน 1.5 MB"],
    ["a charting library in a static site", "js/plotly.min.js", "file", "too_large", "js/plotly.min.js · ใหญ่เกิน 1.5 MB"],
    ["a protobuf module", "src/api_pb2.py", "file", "too_large", "src/api_pb2.py · ใหญ่เกิน 1.5 MB"],
    ["generated TypeScript", "src/generated/api.ts", "file", "too_large", "src/generated/api.ts · ใหญ่เกิน 1.5 MB"],
    ["generated Java", "src/main/java/Proto.java", "file", "too_large", "src/main/java/Proto.java · ใหญ่เกิน 1.5 MB"],
    ["a header written by xxd -i", "src/resource.h", "file", "too_large", "src/resource.h · ใหญ่เกิน 1.5 MB"],
    ["a bundle the project's own build writes", "public/bundle.js", "file", "too_large", "public/bundle.js · ใหญ่เกิน 1.5 MB"],
    ["a folder link that leads out", "src/shared", "folder", "link_outside", "src/shared/ (โฟลเดอร์) · เป็น link ที่ชี้ออกนอกโปรเจกต์"],
    [
      "a folder named aux",
      "aux",
      "folder",
      "reserved_name",
      "aux/ (โฟลเดอร์) · ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อนี้",
    ],
    [
      "a folder whose name is not UTF-8",
      "lib\uFFFD",
      "folder",
      "name",
      "lib\uFFFD/ (โฟลเดอร์) · ชื่อนี้ใช้ในโปรเจกต์ไม่ได้ (ไม่ใช่ UTF-8 หรือมีอักขระต้องห้าม เช่น \\ หรือ : หรือลงท้ายด้วยจุดหรือช่องว่าง)",
    ],
  ])("%s: the press runs and the panel names %s", async (_name, path, kind, reason, line) => {
    runSends([phase("finished")]);
    bridge.handlers.check_saved_project = () => ({ status: "PASSED", diagnostics: [], unchecked_files: [{ path, kind, reason }] });
    await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(1));
    expect(errorLine()).toBe("");
    const lines = [...document.querySelectorAll(".runtime-source-check p")].map((shown) => shown.textContent);
    // A link is not built either; the other entries are, from the disk as they are.
    const heading = reason === "link_outside" ? kUnbuiltHeading : kUncheckedHeading;
    expect(lines).toEqual(["เปิดโปรเจกต์แล้ว · syntax ผ่านในไฟล์ที่ส่งไปตรวจ", heading, line]);
  });

  it("Test on a project not yet built runs Build first and Test after it", async () => {
    let built = false;
    bridge.handlers.runtime_ui_decision = () => decision({ built });
    bridge.handlers.start_runtime = (args) => {
      if (args.action === "build") built = true;
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return completed;
    };
    await ready();
    fireEvent.click(button("Test"));
    await waitFor(() => expect(bridge.commands("start_runtime").map((args) => args.action)).toEqual(["build", "test"]));
  });
});

describe("a project where no step may start", () => {
  const refusal =
    'โฟลเดอร์ "/tmp" เหนือโปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)' +
    " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ" +
    " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม Build/Test/Run:" +
    " ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";
  const below = { ...project, root: "/tmp/demo", stepsRefused: refusal };

  it("keeps every step off and says why from the moment it opens, whatever the decision offers", async () => {
    const slot = document.body.appendChild(document.createElement("span"));
    slot.id = "composer-auto-runtime";
    onTestFinished(() => slot.remove());
    bridge.handlers.rescan_project = () => below;
    renderPanel({ project: below as never });
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(0));
    await waitFor(() => expect(statusLine()).toBe(kStepsRefusedStatus));
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    for (const name of ["Build", "Test", "Run", "Auto Build/Test/Run", "ตรวจเครื่องมือ"]) {
      expect(button(name).disabled, name).toBe(true);
    }
    expect(document.querySelector(".runtime-steps")!.textContent).not.toContain("เมื่อไฟล์เปลี่ยนให้เริ่มที่");
    fireEvent.click(button("Build"));
    fireEvent.click(button("Auto Build/Test/Run"));
    expect(bridge.commands("check_saved_project")).toEqual([]);
    expect(bridge.commands("check_runtime_requirements")).toEqual([]);
    expect(bridge.commands("start_runtime")).toEqual([]);
    expect(chips()).toEqual({ build: "idle", test: "idle", run: "idle" });
  });

  it("offers the steps again once a rescan finds that they may start there", async () => {
    bridge.handlers.rescan_project = () => below;
    const { rerender, props } = renderPanel({ project: below as never });
    const draw = (shown: typeof props.project) =>
      rerender(<RuntimePanel {...props} project={shown} onSnapshot={(summary) => draw(summary)} />);
    draw(props.project);
    await waitFor(() => expect(statusLine()).toBe(kStepsRefusedStatus));
    expect(button("Build").disabled).toBe(true);
    // The folder above was closed to others: the same files, and steps may start.
    bridge.handlers.rescan_project = () => ({ ...below, stepsRefused: null });
    window.dispatchEvent(new Event("focus"));
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(statusLine()).toBe("พร้อม Build/Test/Run");
    expect(document.querySelector(".runtime-refusal")).toBeNull();
  });

  it("says only what every refusal shares when a link of its installs is what others may change", async () => {
    // The project folder and the folders above are the user's: the status must not blame them.
    const throughLink =
      'ลิงก์ "/home/u/app/node_modules/lib" ไปที่ "/srv/shared/lib" ซึ่งอยู่ใต้โฟลเดอร์ "/srv/shared"' +
      " ที่ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)" +
      " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม Build/Test/Run:" +
      " ให้ติดตั้งแพ็กเกจนั้นไว้ในโปรเจกต์ หรือย้ายไปไว้ในโฟลเดอร์ของคุณเองแล้วลิงก์ใหม่";
    const linked = { ...project, root: "/home/u/app", stepsRefused: throughLink };
    bridge.handlers.rescan_project = () => linked;
    renderPanel({ project: linked as never });
    await waitFor(() => expect(button("Build").disabled).toBe(true));
    expect(statusLine()).toBe("Build/Test/Run ปิดอยู่ · ผู้ใช้อื่นอาจเปลี่ยนสิ่งที่เครื่องมือของ Build/Test/Run อ่านหรือรัน");
    expect(screen.getByRole("alert").textContent).toBe(throughLink);
  });
});

describe("a press soon after a save", () => {
  // What a save does to the panel: the frame raises the source epoch at once, while the files on disk
  // (their size here) differ from the summary the panel knew until it rescans.
  const saved = { ...project, files: [{ path: "app.py", bytes: 2 }] };

  it("runs on the saved files when pressed as soon as Run is offered again", async () => {
    // The project watch's round (every 2 s) is held still: the press comes before it.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    onTestFinished(() => void vi.useRealTimers());
    runSends([phase("finished")]);
    const { rerender, props } = await ready({ project: { ...project, files: [{ path: "app.py", bytes: 1 }] } as never });
    bridge.handlers.rescan_project = () => saved;
    // The frame draws the panel again with each summary the panel hands it, as ApplicationFrame does.
    const draw = (shown: typeof props.project) =>
      rerender(<RuntimePanel {...props} project={shown} sourceEpoch={2} onSnapshot={(summary) => draw(summary)} />);
    draw(props.project);
    await waitFor(() => expect(button("Run").disabled).toBe(false));
    fireEvent.click(button("Run"));
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(1));
    expect(errorLine()).toBe("");
  });

  it("stops naming a source the latest scan no longer finds, before any press", async () => {
    const vendor = { path: "static/js/vendor.min.js", kind: "file", reason: "too_large" } as const;
    const shared = { path: "src/shared", kind: "folder", reason: "link_outside" } as const;
    const opened = {
      ...project,
      uncheckedFiles: [vendor, shared],
      sourceCheck: { status: "PASSED", diagnostics: [], unchecked_files: [vendor, shared] },
    };
    const { rerender, props } = await ready({ project: opened as never });
    const draw = (shown: typeof props.project) =>
      rerender(<RuntimePanel {...props} project={shown} onSnapshot={(summary) => draw(summary)} />);
    draw(props.project);
    const shownLines = () => [...document.querySelectorAll(".runtime-source-check p")].map((line) => line.textContent);
    expect(shownLines()).toEqual([
      "เปิดโปรเจกต์แล้ว · syntax ผ่านในไฟล์ที่ส่งไปตรวจ",
      kUncheckedHeading,
      "static/js/vendor.min.js · ใหญ่เกิน 1.5 MB",
      kUnbuiltHeading,
      "src/shared/ (โฟลเดอร์) · เป็น link ที่ชี้ออกนอกโปรเจกต์",
    ]);
    // The link was moved out of the project: the files listed are the same, the scan's list is not.
    bridge.handlers.rescan_project = () => ({ ...project, uncheckedFiles: [vendor] });
    window.dispatchEvent(new Event("focus"));
    await waitFor(() => expect(shownLines()).toEqual(expect.not.arrayContaining(["src/shared/ (โฟลเดอร์) · เป็น link ที่ชี้ออกนอกโปรเจกต์"])));
    expect(shownLines()).toContain("static/js/vendor.min.js · ใหญ่เกิน 1.5 MB");
    bridge.handlers.rescan_project = () => ({ ...project, uncheckedFiles: [] });
    window.dispatchEvent(new Event("focus"));
    await waitFor(() => expect(shownLines()).toEqual([]));
  });

  // A press that ends before anything runs leaves no line saying that it is still checking.
  it.each([
    ["a failed check without findings", () => ({ status: "FAILED", diagnostics: [] }), false],
    ["files saved while it checked them", () => ({ status: "PASSED", diagnostics: [] }), true],
  ])("ends its checking status: %s", async (_name, answer, save) => {
    const check = gate<unknown>();
    bridge.handlers.check_saved_project = () => check.promise;
    const { rerender, props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(statusLine()).toBe("กำลังตรวจโค้ดก่อน Build/Test/Run…"));
    if (save) {
      bridge.handlers.rescan_project = () => saved;
      rerender(<RuntimePanel {...props} sourceEpoch={2} />);
    }
    check.resolve(answer());
    await waitFor(() => expect(errorLine()).not.toBe(""));
    await waitFor(() => expect(props.onBusy).toHaveBeenLastCalledWith(false));
    expect(statusLine()).not.toBe("กำลังตรวจโค้ดก่อน Build/Test/Run…");
    expect(bridge.commands("start_runtime")).toEqual([]);
  });

  it("says why it did not start when the files were saved while it checked them", async () => {
    const check = gate<unknown>();
    bridge.handlers.check_saved_project = () => check.promise;
    const { rerender, props } = await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(bridge.commands("check_saved_project")).toHaveLength(1));
    bridge.handlers.rescan_project = () => saved;
    rerender(<RuntimePanel {...props} sourceEpoch={2} />);
    check.resolve({ status: "PASSED", diagnostics: [] });
    await waitFor(() => expect(errorLine()).toBe(kSavedDuringCheck));
    expect(bridge.commands("start_runtime")).toEqual([]);
  });
});

describe("requirements", () => {
  it("lists the missing tools and runs nothing", async () => {
    bridge.handlers.check_runtime_requirements = () => ({
      ready: false,
      message: "ยังไม่พบ Python",
      action: "run",
      project_kind: "PYTHON",
      missing_tools: [
        { id: "python", name: "Python 3", installation: { version: "3.12", source_url: "https://python.test/", source_label: "python.test", target: "/usr" }, install_command: "sudo apt install python3" },
      ],
      install_available: false,
    });
    await ready();
    fireEvent.click(button("Run"));
    const dialog = await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    expect(dialog.textContent).toContain("ยังไม่พบ: Python 3");
    expect(dialog.textContent).toContain("ยังไม่พบ Python ที่ Kovra ใช้งานได้ ต้องมี Python และ venv ของโปรเจกต์ก่อนติดตั้งแพ็กเกจ");
    expect(dialog.textContent).toContain("ติดตั้งเองใน Terminal จากโฟลเดอร์โปรเจกต์ แล้วกดตรวจอีกครั้ง");
    expect(dialog.querySelector("pre")?.textContent).toBe("sudo apt install python3");
    expect(statusLine()).toBe("ตรวจเครื่องมือแล้ว · ยังเริ่มงานไม่ได้");
    expect(bridge.commands("start_runtime")).toHaveLength(0);
  });

  it("installs the dependencies and then continues with the waiting run", async () => {
    let installed = false;
    bridge.handlers.check_runtime_requirements = () =>
      installed ? { ready: true, project_kind: "PYTHON" } : { ready: false, project_kind: "PYTHON", install_available: true, missing_tools: [] };
    bridge.handlers.start_runtime = (args) => {
      if (args.installDependencies) installed = true;
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return completed;
    };
    await ready();
    fireEvent.click(button("Run"));
    const dialog = await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    await waitFor(() => expect(dialog.textContent).toContain("เมื่อติดตั้งและตรวจผ่านแล้ว จะดำเนินคำสั่งเดิมต่ออัตโนมัติ"));
    fireEvent.click(screen.getByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" }));
    await waitFor(() =>
      expect(bridge.commands("start_runtime").map((args) => [args.action, args.installDependencies])).toEqual([
        ["build", true],
        ["run", false],
      ]),
    );
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // An npm workspaces root offers Test but has no "build" script: after the install its press of Test
  // goes on, never into a refusal that speaks of Build.
  it("after an install for a pressed Test, checks Test again and runs it", async () => {
    const noBuild = 'package.json ไม่มี script "build" · เพิ่ม "build" ใน scripts ของ package.json';
    let installed = false;
    bridge.handlers.runtime_ui_decision = () =>
      decision({ actions: { build: false, test: true, run: false, pipeline: false, clear_output: true }, built: false, project_kind: "NODE" });
    bridge.handlers.check_runtime_requirements = (args) => {
      const asked = { action: args.action, pipeline: args.pipeline === true, project_kind: "NODE", package_manager: "npm" };
      if (!installed) return { ...asked, ready: false, message: "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: uvu", install_available: true };
      return args.action === "build" ? { ...asked, ready: false, message: noBuild, install_available: false } : { ...asked, ready: true };
    };
    bridge.handlers.start_runtime = (args) => {
      if (args.installDependencies) installed = true;
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return completed;
    };
    await ready();
    fireEvent.click(button("Test"));
    await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    fireEvent.click(screen.getByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" }));
    await waitFor(() =>
      expect(bridge.commands("start_runtime").map((args) => [args.action, args.installDependencies])).toEqual([
        ["build", true],
        ["test", false],
      ]),
    );
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands("check_runtime_requirements").map((args) => args.action)).toEqual(["test", "test", "test"]);
    expect(document.body.textContent).not.toContain(noBuild);
  });

  it("says once why an install whose check is still not ready did not help, and checks the same step again", async () => {
    const reason = "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: uvu";
    bridge.handlers.check_runtime_requirements = (args) => ({
      action: args.action,
      pipeline: args.pipeline === true,
      ready: false,
      message: reason,
      project_kind: "NODE",
      install_available: true,
    });
    bridge.handlers.start_runtime = (args) => {
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return { ...completed, exitCode: 1 };
    };
    await ready();
    fireEvent.click(button("Test"));
    const dialog = await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    fireEvent.click(screen.getByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" }));
    await waitFor(() => expect(within(dialog).getByRole("alert").textContent).toBe(kInstallNotReady));
    expect(dialog.textContent?.split(reason)).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "ตรวจอีกครั้ง" }));
    await waitFor(() => expect(bridge.commands("check_runtime_requirements")).toHaveLength(3));
    expect(bridge.commands("check_runtime_requirements").map((args) => args.action)).toEqual(["test", "test", "test"]);
  });
});

describe("an action the decision leaves off", () => {
  const off = { build: false, test: false, run: false, pipeline: false, clear_output: true };
  const runOff = { build: true, test: true, run: false, pipeline: false, clear_output: true };
  const hint = () => document.querySelector(".runtime-entry-hint")?.textContent ?? null;
  const pythonHint = entryHint("Python ต้องระบุ entry");
  // A tool check that would contradict the buttons: were it asked, the panel would say nothing can start.
  const notReady = () => ({ ready: false, message: "ยังไม่พบ Python", project_kind: "PYTHON" });

  it.each([
    ["a script Run cannot start", "PYTHON", runOff, "Python ต้องระบุ entry", pythonHint],
    ["a Java project without a main", "JAVA", runOff, "Java ต้องมี application/test main ตาม action", expect.stringContaining('"entry": "app.Main"')],
    ["a project file the reader refuses", "PYTHON", off, "kovra.project.json รองรับ version, language, entry, test_entry เท่านั้น", null],
    ["a build system of its own", "CPP", off, "รอบนี้รองรับโปรเจกต์มาตรฐาน; CMake/Maven/Gradle ยังไม่มี runner", null],
  ])("says why for %s from the decision itself, asking nothing and holding no slot", async (_name, kind, actions, reason, expectedHint) => {
    bridge.handlers.runtime_ui_decision = () => decision({ actions, built: false, project_kind: kind, message: reason });
    bridge.handlers.check_runtime_requirements = notReady;
    const { props } = renderPanel();
    await waitFor(() => expect(statusLine()).toBe(reason));
    expect(hint()).toEqual(expectedHint);
    for (const step of ["Build", "Test", "Run"] as const) expect(button(step).disabled).toBe(!actions[step.toLowerCase() as "build"]);
    expect(errorLine()).toBe("");
    expect(bridge.commands("check_runtime_requirements")).toEqual([]);
    expect(props.onBusy).not.toHaveBeenCalledWith(true);
    // Nothing runs behind the buttons a moment later either: the status stays the decision's reason.
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(statusLine()).toBe(reason);
    expect(bridge.commands("check_runtime_requirements")).toEqual([]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("asks nothing of the tools after a save, and the hint goes once a decision offers Run", async () => {
    let mended = false;
    bridge.handlers.runtime_ui_decision = () => (mended ? decision() : decision({ actions: runOff, message: "Python ต้องระบุ entry" }));
    bridge.handlers.check_runtime_requirements = notReady;
    const { rerender, props } = renderPanel();
    await waitFor(() => expect(hint()).toBe(pythonHint));
    // The user saves a file that does not yet name the entry: a new summary, a new decision, no check.
    const saved = { ...project, files: [{ path: "app.py" }, { path: "src/app.py" }] };
    bridge.handlers.rescan_project = () => saved;
    rerender(<RuntimePanel {...props} project={saved} />);
    await waitFor(() => expect(bridge.commands("runtime_ui_decision")).toHaveLength(2));
    await waitFor(() => expect(statusLine()).toBe("Python ต้องระบุ entry"));
    expect(button("Build").disabled).toBe(false);
    expect(bridge.commands("check_runtime_requirements")).toEqual([]);
    expect(props.onBusy).not.toHaveBeenCalledWith(true);
    // Then the project file names it.
    mended = true;
    const named = { ...saved, files: [...saved.files, { path: "kovra.project.json" }] };
    bridge.handlers.rescan_project = () => named;
    rerender(<RuntimePanel {...props} project={named} />);
    await waitFor(() => expect(button("Run").disabled).toBe(false));
    expect(hint()).toBeNull();
    expect(statusLine()).toBe("พร้อม Build/Test/Run");
    expect(bridge.commands("check_runtime_requirements")).toEqual([]);
  });

  // A Java project carrying the jars its tests need: a failed Build is not only "Build ไม่ผ่าน", the
  // line beside it says that the standard Build puts no jar on the class path, naming the jars.
  it.each([
    ["a Java project that carries jars", "JAVA", ["jars/junit4-4.8.2.jar", "lib/Hamcrest.JAR"], "jars/junit4-4.8.2.jar, lib/Hamcrest.JAR"],
    ["more jars than the line shows", "JAVA", ["a.jar", "b.jar", "c.jar", "d.jar", "e.jar"], "a.jar, b.jar, c.jar และอีก 2 ไฟล์"],
    ["a Java project without jars", "JAVA", [], null],
    ["a project of another kind with a jar", "PYTHON", ["tools/x.jar"], null],
  ])("says what the class path lacks for %s", async (_name, kind, jars, named) => {
    const failed = "Build ไม่ผ่าน · กด แก้ Error เพื่อส่ง Output ให้ Kovra ซ่อม";
    const files = [{ path: "src/app/Main.java" }, { path: "tests/app/MainTest.java" }, ...jars.map((path) => ({ path }))];
    const carried = { ...project, files };
    bridge.handlers.rescan_project = () => carried;
    bridge.handlers.runtime_ui_decision = () => decision({ built: false, project_kind: kind, message: failed });
    renderPanel({ project: carried });
    await waitFor(() => expect(statusLine()).toBe(failed));
    const line = document.querySelector(".runtime-class-path")?.textContent ?? null;
    if (named === null) {
      expect(line).toBeNull();
    } else {
      expect(line).toContain(`ไม่ใส่ไฟล์ .jar: ${named} · `);
      expect(line).toContain("แก้ Error ซ่อมส่วนนี้ไม่ได้");
    }
  });

  it("puts the hint beside a Run the native side refuses for its missing entry", async () => {
    bridge.handlers.start_runtime = () => {
      throw "Python ต้องระบุ entry";
    };
    await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(errorLine()).toBe("Python ต้องระบุ entry"));
    expect(hint()).toBe(pythonHint);
  });

  it("checks the tools when the user presses ตรวจเครื่องมือ", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ actions: runOff, message: "Python ต้องระบุ entry" });
    const { props } = renderPanel();
    await waitFor(() => expect(statusLine()).toBe("Python ต้องระบุ entry"));
    fireEvent.click(button("ตรวจเครื่องมือ"));
    await screen.findByRole("dialog", { name: "เครื่องมือพร้อมแล้ว" });
    expect(bridge.commands("check_runtime_requirements")).toEqual([{ projectId: "project-1", action: "build", args: [], hasInput: false, pipeline: false }]);
    expect(props.onBusy).toHaveBeenCalledWith(true);
    expect(statusLine()).toBe("เครื่องมือพร้อมแล้ว · ยังไม่ได้เริ่ม Build/Run");
  });
});

describe("previews and web checks", () => {
  it("shows the page's address, and a failed web check becomes the run's error", async () => {
    const answer = gate();
    let finish = () => {};
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      finish = () => channel.send({ runId: args.runId, sequence: 2, kind: "phase", stream: null, text: "finished" });
      channel.send({ runId: args.runId, sequence: 0, kind: "preview", stream: null, text: "opened", url: "http://127.0.0.1:8765/" });
      channel.send({
        runId: args.runId,
        sequence: 1,
        kind: "web_check",
        stream: null,
        text: JSON.stringify({ authority: "KOVRA_WEB_REVIEW_AGENT", run_id: args.runId, status: "FAILED", message: "GET /app.js 404" }),
      });
      return answer.promise;
    };
    await ready();
    fireEvent.click(button("Run"));
    await waitFor(() => expect(errorLine()).toBe("GET /app.js 404"));
    expect(chips().run).toBe("error");
    finish();
    answer.resolve({ ...completed, exitCode: 0 });
    // The failed check is the evidence of a repair the service may offer.
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").find((args) => args.runId)?.outputComplete).toBe(true));
    expect(screen.getByRole("button", { name: "COPY ข้อความทั้งหมดใน Terminal" })).toBeTruthy();
  });

  it("keeps the preview box with its address while the page is served", async () => {
    // A static site: confirmed, then served with no program and no "running" phase.
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "confirm" });
      channel.send({ runId: args.runId, sequence: 1, kind: "preview", stream: null, text: "starting", url: "http://127.0.0.1:9000/" });
      return gate().promise;
    };
    bridge.handlers.open_runtime_preview = () => null;
    await ready();
    fireEvent.click(button("Run"));
    const box = await screen.findByRole("status", { name: "หน้าเว็บจาก Run" });
    await waitFor(() => expect(statusLine()).toBe("กำลังทำ run…"));
    expect(box.textContent).toContain("กำลังเตรียมหน้าเว็บ…");
    expect(box.querySelector(".preview-url")?.textContent).toBe("http://127.0.0.1:9000/");
    fireEvent.click(button("เปิดหน้าเว็บ"));
    await waitFor(() => expect(box.textContent).toContain("เปิดหน้าเว็บแล้ว"));
  });

  it("says why the browser could not be opened on every press of เปิดหน้าเว็บ", async () => {
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "preview", stream: null, text: "failed", url: "http://127.0.0.1:9000/" });
      return gate().promise;
    };
    const why = "เปิดเบราว์เซอร์ไม่สำเร็จ: Operation not supported · เปิด http://127.0.0.1:9000/ ในเบราว์เซอร์เอง";
    let attempt = gate();
    bridge.handlers.open_runtime_preview = () => attempt.promise;
    await ready();
    fireEvent.click(button("Run"));
    const box = await screen.findByRole("status", { name: "หน้าเว็บจาก Run" });
    for (let press = 0; press < 2; press++) {
      attempt = gate();
      fireEvent.click(button("เปิดหน้าเว็บ"));
      // While the page is being opened, the last failure is not left standing as this press's answer.
      await waitFor(() => expect(box.textContent).toContain("กำลังเปิดหน้าเว็บในเบราว์เซอร์…"));
      expect(errorLine()).toBe("");
      attempt.reject(why);
      await waitFor(() => expect(errorLine()).toBe(why));
      expect(box.textContent).toContain("เปิดหน้าเว็บในเบราว์เซอร์ไม่สำเร็จ");
    }
    expect(bridge.commands("open_runtime_preview")).toHaveLength(2);
  });
});
