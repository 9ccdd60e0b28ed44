// @vitest-environment jsdom
// What the runtime panel says agrees with its buttons and with what last happened: a Run of a kind
// that starts its build builds the saved files first, a step the desktop refused or whose
// dependencies are missing is never called ready, the notes say what Build does, a question answered
// No keeps what the session knew, a draft's disabled buttons are not invited, and a syntax re-check
// ends with its result or why it could not finish.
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
  project,
  ready,
  renderPanel,
  runSends,
  statusLine,
} from "../test/runtimePanelHarness";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { refusedAnswer, unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { kAnswerRefusedText } from "../errors/errorMessage";
import { RuntimePanel } from "./RuntimePanel";
import type { RuntimeDecision, StepStates } from "./runtimeTypes";

const notes = () => [...document.querySelectorAll(".runtime-panel .runtime-note-line")].map((line) => line.textContent);
const unreachable = { status: null, code: "NETWORK", message: "เชื่อมต่อ Kovra ไม่ได้", outcome: "not_sent", body: null };

/** A native side that remembers, as the service does, which steps passed on the files as they are. */
function session(kind: string, message = "พร้อม Build/Test/Run") {
  const passed: StepStates = { build: "idle", test: "idle", run: "idle" };
  bridge.handlers.runtime_ui_decision = () =>
    decision({ project_kind: kind, message, built: passed.build === "success", steps: { ...passed } });
  bridge.handlers.reset_runtime_session = () => {
    Object.assign(passed, { build: "idle", test: "idle", run: "idle" });
    return null;
  };
  bridge.handlers.start_runtime = (args) => {
    bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
    passed[args.action as "build"] = "success";
    return completed;
  };
  return passed;
}

const started = () => bridge.commands("start_runtime").map((args) => args.action);

describe("a Run on saved files that are not built", () => {
  const files = (...paths: string[]) => paths.map((path) => ({ path }));
  const both = "ไฟล์ปัจจุบันยังไม่ได้ Build · กด Test/Run จะ Build ก่อน";
  it.each([
    ["Java, whose Run starts the classes Build made", "JAVA", files("src/app/Main.java"), both, ["build", "run"]],
    ["C++, whose Run starts the program Build made", "CPP", files("src/main.cpp"), both, ["build", "run"]],
    // The service's kind is wrong here (a helper script made it guess Python): the project's own
    // sources still say its Run starts the program Build made, so the old program never runs.
    ["C++ the service calls Python", "PYTHON", files("kovra.project.json", "src/main.cpp", "tools/make_table.py"), both, ["build", "run"]],
    ["Python, whose Run starts its sources", "PYTHON", files("app.py"), "ไฟล์ปัจจุบันยังไม่ได้ Build · กด Test จะ Build ก่อน", ["run"]],
  ])("%s: the note says which presses build first, and Run does so", async (_name, kind, projectFiles, note, steps) => {
    const passed = session(kind);
    const shown = { ...project, files: projectFiles };
    bridge.handlers.rescan_project = () => shown;
    renderPanel({ project: shown });
    await waitFor(() => expect(notes()).toContain(note));
    fireEvent.click(button("Run"));
    await waitFor(() => expect(passed.run).toBe("success"));
    expect(started()).toEqual(steps);
    // Each step ran alone, after its own question; none became the pipeline that needs no question.
    expect(bridge.commands("start_runtime").every((args) => args.pipeline === false)).toBe(true);
    await waitFor(() => expect(chips()).toEqual({ build: steps.length > 1 ? "success" : "idle", test: "idle", run: "success" }));
  });
});

describe("a decision that offers what cannot start on these files", () => {
  const javaReady = "พร้อม Build/Test/Run ของโปรเจกต์ Java";
  const noTestMain = "Java ต้องมี application/test main ตาม action";

  it("names the step the desktop refused instead of the ready line, its reason said once below, until the files change", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ project_kind: "JAVA", message: javaReady });
    // The refusal comes back later, as the native side's answer does.
    bridge.handlers.start_runtime = () => new Promise((_resolve, reject) => setTimeout(() => reject(noTestMain), 0));
    const { rerender, props } = await ready();
    expect(statusLine()).toBe(javaReady);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(statusLine()).toBe("Test ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));
    expect(errorLine()).toBe(noTestMain);
    // The refusal holds for these files: a later decision (here after work elsewhere) still does not
    // call them ready.
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    rerender(<RuntimePanel {...props} busyElsewhere={false} />);
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(3));
    await waitFor(() => expect(statusLine()).toBe("Test ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));

    // The user adds the test class: other files, and the decision's own line again.
    const mended = { ...project, files: [...project.files, { path: "tests/app/MainTest.java" }] };
    bridge.handlers.rescan_project = () => mended;
    rerender(<RuntimePanel {...props} project={mended} />);
    await waitFor(() => expect(statusLine()).toBe(javaReady));
  });

  // The desktop refused the service's operations after it answered: the error line says so, as the fix
  // dialog and the re-check do, while the status names only the step that cannot start.
  it("names the refusal in the status and says on the error line that the service answered", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ project_kind: "JAVA", message: javaReady });
    bridge.handlers.start_runtime = () =>
      new Promise((_resolve, reject) => setTimeout(() => reject(refusedAnswer("INVALID_INPUT", noTestMain)), 0));
    await ready();
    fireEvent.click(button("Test"));
    await waitFor(() => expect(statusLine()).toBe("Test ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));
    expect(errorLine()).toBe(`INVALID_INPUT · ${noTestMain} · ${kAnswerRefusedText} · ผลคำขอ: response_received`);
  });

  it("keeps the failed installation's reason once its dialog is closed", async () => {
    const reason = "Python dependencies ยังไม่พร้อม · เข้าถึง https://pypi.org/simple ไม่ได้: ชื่อ host ไม่พบ";
    const notInstalled = {
      ready: false,
      message: reason,
      action: "test",
      project_kind: "PYTHON",
      install_available: true,
      installation_guidance: { packages: [{ name: "flask", required_version: "==3.0.3" }], project_target: "target/kovra-python-venv" },
    };
    let installed = false;
    bridge.handlers.runtime_ui_decision = () => decision({ built: false, message: "พร้อม Build/Test/Run ของโปรเจกต์ Python" });
    bridge.handlers.check_runtime_requirements = () =>
      installed ? { ...notInstalled, installation_failure: { code: "PYTHON_DEPENDENCY_INSTALL_FAILED", message: "pip: error" } } : notInstalled;
    bridge.handlers.start_runtime = (args) => {
      installed = true;
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return { ...completed, exitCode: 1 };
    };
    await ready();
    fireEvent.click(button("Test"));
    fireEvent.click(await screen.findByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" }));
    await screen.findByRole("dialog", { name: "ติดตั้ง dependencies ไม่สำเร็จ" });
    fireEvent.click(screen.getByRole("button", { name: "ยกเลิก" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(statusLine()).toBe(`Build/Test/Run ยังเริ่มไม่ได้ · ${reason} · 1.25 s · stdout 6 B / stderr 0 B`);
  });
});

describe("the notes and the status beside the buttons", () => {
  it.each([
    ["Build still offered", true, "Build ผ่านสำหรับไฟล์ปัจจุบัน · กด Build อีกครั้งเมื่อต้องการ Build ใหม่"],
    ["Build left off", false, "Build ผ่านสำหรับไฟล์ปัจจุบัน · ปุ่ม Build จะเปิดอีกครั้งเมื่อไฟล์เปลี่ยน"],
  ])("on built files with %s, the note says what the Build button does", async (_name, offered, note) => {
    const actions = { build: offered, test: true, run: true, pipeline: true, clear_output: true };
    bridge.handlers.runtime_ui_decision = () => decision({ actions, built: true });
    renderPanel();
    await waitFor(() => expect(notes()).toEqual([note]));
    expect(button("Build").disabled).toBe(!offered);
  });

  const stepsLine = () => document.querySelector(".runtime-steps")!.textContent;
  it.each([
    ["a project that builds", { build: true, test: true, run: true }, false, " · เมื่อไฟล์เปลี่ยนให้เริ่มที่ Build"],
    ["built files, Build off until they change", { build: false, test: true, run: true }, true, " · เมื่อไฟล์เปลี่ยนให้เริ่มที่ Build"],
    ["a Node library without a build script", { build: false, test: true, run: false }, false, " · เมื่อไฟล์เปลี่ยนให้เริ่มที่ Test"],
    ["a Node app with only a start script", { build: false, test: false, run: true }, false, " · เมื่อไฟล์เปลี่ยนให้เริ่มที่ Run"],
    ["a project none of whose steps is offered", { build: false, test: false, run: false }, false, ""],
  ])("the line beside the chips names the step to start with: %s", async (_name, offered, built, advice) => {
    const actions = { ...offered, pipeline: false, clear_output: true };
    const message = "พร้อม Test ของโปรเจกต์ Node · Build: package.json ไม่มี script build";
    bridge.handlers.runtime_ui_decision = () => decision({ actions, project_kind: "NODE", built, message });
    renderPanel();
    await waitFor(() => expect(statusLine()).toBe(message));
    expect(stepsLine()).toBe(`Build: ยังไม่ทำ → Test: ยังไม่ทำ → Run: ยังไม่ทำ${advice}`);
  });

  it("keeps a current Build when its question is answered No", async () => {
    const passed = session("JAVA");
    await ready();
    fireEvent.click(button("Build"));
    await waitFor(() => expect(chips().build).toBe("success"));
    // Build again, and No in the question: the desktop ran nothing.
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "confirm" });
      channel.send({ runId: args.runId, sequence: 1, kind: "phase", stream: null, text: "finished" });
      return { ...completed, status: "CANCELLED", exitCode: null, elapsedMs: 0, stdoutBytes: 0 };
    };
    fireEvent.click(button("Build"));
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(bridge.commands("reset_runtime_session")).toEqual([]);
    expect(passed.build).toBe("success");
    await waitFor(() => expect(chips().build).toBe("success"));
    expect(notes()).toEqual(["Build ผ่านสำหรับไฟล์ปัจจุบัน · กด Build อีกครั้งเมื่อต้องการ Build ใหม่"]);
  });

  it("says why a static site's button is off while a draft is unsaved, not that it is ready", async () => {
    const site: RuntimeDecision = decision({
      actions: { build: false, test: false, run: true, pipeline: false, clear_output: true },
      project_kind: "STATIC_HTML",
      message: "พร้อมเปิดเว็บ · กด เปิดเว็บ เพื่อดูหน้าเว็บในเบราว์เซอร์",
    });
    bridge.handlers.runtime_ui_decision = () => site;
    const { rerender, props } = renderPanel();
    await waitFor(() => expect(button("เปิดเว็บ").disabled).toBe(false));
    rerender(<RuntimePanel {...props} dirty={true} />);
    expect(button("เปิดเว็บ").disabled).toBe(true);
    expect(statusLine()).toBe("มีร่างยังไม่บันทึก กรุณา Save ก่อนเปิดเว็บ เพื่อให้รันจากไฟล์บน disk ที่ตรงกัน");
    // Nor does a note speak of a Build the site does not have.
    expect(notes()).toEqual([]);
    rerender(<RuntimePanel {...props} dirty={false} />);
    expect(statusLine()).toBe(site.message);
  });
});

describe("a syntax re-check with no service to answer", () => {
  const opened = { ...project, sourceCheck: { status: "INCOMPLETE", diagnostics: [], message: "เชื่อมต่อ Kovra ไม่ได้" } };

  it.each([
    ["cannot be sent", () => Promise.reject(unreachable), "ตรวจ syntax ไม่สำเร็จ · ยังไม่รู้ผลของไฟล์ปัจจุบัน"],
    [
      "comes back incomplete",
      () => ({ status: "INCOMPLETE", diagnostics: [], message: "ยังไม่ได้ตรวจ 2 ไฟล์ที่ใหญ่เกินกำหนด" }),
      "ตรวจ syntax ของไฟล์ปัจจุบันแล้ว · ยังตรวจไม่ครบ: ยังไม่ได้ตรวจ 2 ไฟล์ที่ใหญ่เกินกำหนด",
    ],
  ])("ends its status when it %s", async (_name, answer, status) => {
    bridge.handlers.runtime_ui_decision = () => {
      throw unreachable;
    };
    bridge.handlers.check_saved_project = answer;
    renderPanel({ project: opened });
    const alert = document.querySelector(".runtime-source-check")!;
    // Why the check at the opening could not finish stands in its alert.
    expect(alert.textContent).toContain("เชื่อมต่อ Kovra ไม่ได้");
    await waitFor(() => expect(statusLine()).toContain("NETWORK"));
    fireEvent.click(button("ตรวจ syntax อีกครั้ง"));
    await waitFor(() => expect(statusLine()).toBe(status));
    await waitFor(() => expect(button("ตรวจ syntax อีกครั้ง").disabled).toBe(false));
    expect(statusLine()).toBe(status);
  });

  it("says the failure once however often the re-check fails alike, on the latest error line", async () => {
    bridge.handlers.runtime_ui_decision = () => {
      throw unreachable;
    };
    bridge.handlers.check_saved_project = () => Promise.reject(unreachable);
    renderPanel({ project: opened });
    await waitFor(() => expect(statusLine()).toContain("NETWORK"));
    for (let press = 0; press < 3; press += 1) {
      fireEvent.click(button("ตรวจ syntax อีกครั้ง"));
      await waitFor(() => expect(statusLine()).toBe("ตรวจ syntax ไม่สำเร็จ · ยังไม่รู้ผลของไฟล์ปัจจุบัน"));
      await waitFor(() => expect(button("ตรวจ syntax อีกครั้ง").disabled).toBe(false));
    }
    const alerts = [...document.querySelectorAll(".runtime-panel [role=alert]")].map((alert) => alert.textContent ?? "");
    expect(alerts.join("\n").split("เชื่อมต่อ Kovra ไม่ได้").length - 1).toBe(1);
    expect(errorLine()).toBe("NETWORK · เชื่อมต่อ Kovra ไม่ได้ · ผลคำขอ: not_sent");
    // The alert still says the check is incomplete and offers the re-check.
    expect(document.querySelector(".runtime-source-check")?.textContent).toContain("ยังตรวจ syntax ไม่ครบ");
  });
});

// The service answered the re-check and the desktop refused its record: the error line says the
// service answered and nothing was done with the answer, never that the check was not sent.
it.each([
  ["a record bound to another request", "Server authority response binding ไม่ตรง"],
  ["a record that speaks of files changed meanwhile", "Saved source changed during validation"],
])("a syntax re-check answered with %s says the answer was refused", async (_name, message) => {
  bridge.handlers.check_saved_project = () => Promise.reject(refusedAnswer("INVALID_INPUT", message));
  const opened = { ...project, sourceCheck: { status: "INCOMPLETE", diagnostics: [], message: "ยังไม่ได้ตรวจ 1 ไฟล์" } };
  await ready({ project: opened as never });
  fireEvent.click(button("ตรวจ syntax อีกครั้ง"));
  await waitFor(() =>
    expect(errorLine()).toBe(`INVALID_INPUT · ${message} · ${kAnswerRefusedText} · ผลคำขอ: response_received`),
  );
});

// After an Apply a press's check found the sources not fully checked; the re-check's result reads as
// the re-check's own, not as the words the alert has when the project is opened.
describe("a syntax re-check after an Apply", () => {
  const incomplete = { status: "INCOMPLETE", diagnostics: [], message: "ยังไม่ได้ตรวจ 2 ไฟล์ที่ใหญ่เกินกำหนด" };
  const unchecked = [{ path: "static/vendor.min.js", reason: "ใหญ่เกิน 1.5 MB" }];

  it.each([
    ["passes on the files it was sent", { status: "PASSED", diagnostics: [], unchecked_files: unchecked }, "syntax ผ่านในไฟล์ที่ส่งไปตรวจ"],
    ["finds an error", { status: "FAILED", diagnostics: [{ path: "app.py", line: 2, message: "invalid syntax" }] }, "syntax ยังไม่ผ่าน"],
    ["is still incomplete", incomplete, "ยังตรวจ syntax ไม่ครบ"],
  ])("that %s heads its alert as the re-check's", async (_name, result, verdict) => {
    bridge.handlers.check_saved_project = () => incomplete;
    const { rerender, props } = await ready();
    rerender(<RuntimePanel {...props} sourceEpoch={2} />);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    fireEvent.click(button("Build"));
    await waitFor(() => expect(errorLine()).toBe("ยังตรวจโค้ดไม่ครบ · ยังไม่เริ่ม Build/Test/Run"));
    bridge.handlers.check_saved_project = () => result;
    fireEvent.click(button("ตรวจ syntax อีกครั้ง"));
    await waitFor(() =>
      expect(document.querySelector(".runtime-source-check p")?.textContent).toBe(`ตรวจ syntax อีกครั้งแล้ว · ${verdict}`),
    );
  });
});

describe("a status that is not so, or a button that can only fail", () => {
  const steps = ["Build", "Test", "Run"] as const;
  const onSteps = () => steps.filter((step) => !button(step).disabled);
  const hint = () => document.querySelector(".runtime-entry-hint")?.textContent ?? "";
  const failed = { available: true, label: "แก้ Error", prefix: "แก้:\n", suffix: "\nจบ", message: "Run ไม่ผ่าน" };
  const failedRun = [phase("running"), out("stderr", "Error: connect ECONNREFUSED 127.0.0.1:5432\n"), phase("finished")];

  it.each<[string, () => Promise<void>]>([
    [
      "a project opened before the service was up, then ตรวจเครื่องมือ",
      async () => {
        let up = false;
        bridge.handlers.runtime_ui_decision = () => {
          if (!up) throw unreachable;
          return decision({ message: "พร้อม Build/Test/Run ของโปรเจกต์ Python" });
        };
        renderPanel();
        await waitFor(() => expect(statusLine()).toContain("NETWORK"));
        expect(statusLine()).toContain("กด Build/Test/Run เพื่อถามอีกครั้ง");
        up = true;
        fireEvent.click(button("ตรวจเครื่องมือ"));
        await screen.findByRole("dialog", { name: "เครื่องมือพร้อมแล้ว" });
        // The check reached the service: the decision is asked again, and the buttons the dialog
        // invites are on.
        await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run ของโปรเจกต์ Python"));
        expect(onSteps()).toEqual(["Build", "Test", "Run"]);
      },
    ],
    [
      "a decision that fails after a failed chat send",
      async () => {
        let up = true;
        const actions = { build: true, test: true, run: false, pipeline: false, clear_output: true };
        bridge.handlers.runtime_ui_decision = () => {
          if (!up) throw unreachable;
          return decision({ actions, message: "พร้อม Build/Test ของโปรเจกต์ Python · Run: Python ต้องระบุ entry" });
        };
        const { rerender, props } = await ready();
        up = false;
        rerender(<RuntimePanel {...props} busyElsewhere={true} />);
        rerender(<RuntimePanel {...props} busyElsewhere={false} />);
        await waitFor(() => expect(statusLine()).toContain("NETWORK"));
        // No decision could be had: the steps stay pressable, and the status line, in sight, says why
        // and that a press asks again.
        expect(onSteps()).toEqual(["Build", "Test", "Run"]);
        expect(statusLine()).not.toContain("พร้อม");
        expect(statusLine()).toContain("เชื่อมต่อ Kovra ไม่ได้");
        expect(statusLine()).toContain("กด Build/Test/Run เพื่อถามอีกครั้ง");
        // The service is back: a press of Run asks, and the decision that arrives leaves Run off; the
        // status says so of the press, with the decision's reason.
        up = true;
        fireEvent.click(button("Run"));
        await waitFor(() =>
          expect(statusLine()).toBe("กด Run แล้ว แต่ยังไม่เริ่ม · พร้อม Build/Test ของโปรเจกต์ Python · Run: Python ต้องระบุ entry"),
        );
        expect(onSteps()).toEqual(["Build", "Test"]);
        expect(bridge.commands("check_saved_project")).toHaveLength(0);
      },
    ],
    [
      "a failed Run of a Node app that has no build or test script",
      async () => {
        const actions = { build: false, test: false, run: true, pipeline: true, clear_output: true };
        bridge.handlers.runtime_ui_decision = (args) =>
          args.runId
            ? decision({ actions, project_kind: "NODE", steps: { run: "error" }, repair_required: true, fix_error: failed })
            : decision({ actions, project_kind: "NODE", built: false });
        runSends(failedRun, { ...completed, exitCode: 1 });
        const { props } = renderPanel();
        await waitFor(() => expect(onSteps()).toEqual(["Run"]));
        fireEvent.click(button("Run"));
        await waitFor(() => expect(props.onFixError).toHaveBeenCalled());
        // Only the step that failed leads to its repair; Build and Test have nothing to run.
        expect(onSteps()).toEqual(["Run"]);
      },
    ],
    [
      "a Java project without a test class",
      async () => {
        const actions = { build: true, test: false, run: false, pipeline: true, clear_output: true };
        const message = "พร้อม Build ของโปรเจกต์ Java · Test: Java ต้องมี application/test main ตาม action · Run: ยังไม่มี Build ที่ผ่าน";
        bridge.handlers.runtime_ui_decision = () => decision({ actions, project_kind: "JAVA", built: false, message });
        renderPanel();
        await waitFor(() => expect(statusLine()).toBe(message));
        // Where a test class is found by itself, and where to name one.
        expect(hint()).toContain("Test.java");
        expect(hint()).toContain('"test_entry": "app.MainTest"');
      },
    ],
    [
      "a failed Run whose repair the user closed",
      async () => {
        bridge.handlers.runtime_ui_decision = (args) =>
          args.runId || bridge.commands("start_runtime").length > 0
            ? decision({ steps: { run: "error" }, repair_required: true, fix_error: failed })
            : decision();
        runSends(failedRun, { ...completed, exitCode: 1 });
        const { props, rerender } = await ready();
        fireEvent.click(button("Run"));
        await waitFor(() => expect(props.onFixError).toHaveBeenCalledTimes(1));
        const [, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
        // "ปิด" in the repair's dialog: the chat reports the request cancelled.
        rerender(<RuntimePanel {...props} repairCancellation={options.id} />);
        await waitFor(() => expect(button("Build").disabled).toBe(false));
        runSends([phase("running"), phase("finished")]);
        fireEvent.click(button("Build"));
        await waitFor(() => expect(bridge.commands("start_runtime").map((args) => args.action)).toEqual(["run", "build"]));
        expect(props.onFixError).toHaveBeenCalledTimes(1);
      },
    ],
    [
      "a Run declined at its question after a passing Run",
      async () => {
        bridge.handlers.runtime_ui_decision = () =>
          decision({ steps: { run: bridge.commands("start_runtime").length > 0 ? "success" : "idle" } });
        runSends([phase("running"), out("stdout", "hello\n"), phase("finished")]);
        await ready();
        fireEvent.click(button("Run"));
        await waitFor(() => expect(chips().run).toBe("success"));
        await waitFor(() => expect(button("Run").disabled).toBe(false));
        const shown = output();
        expect(shown).toContain("hello");
        runSends([phase("confirm"), phase("finished")], { ...completed, status: "CANCELLED", exitCode: null, stdoutBytes: 0 });
        fireEvent.click(button("Run"));
        await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
        await waitFor(() => expect(button("Run").disabled).toBe(false));
        // "Run: สำเร็จ" still stands beside the output of the Run that passed.
        expect(chips().run).toBe("success");
        expect(output()).toBe(shown);
      },
    ],
    [
      "a Run declined at its question after a failed Run whose repair the user closed",
      async () => {
        bridge.handlers.runtime_ui_decision = () =>
          bridge.commands("start_runtime").length > 0
            ? decision({ steps: { run: "error" }, repair_required: true, fix_error: failed })
            : decision();
        runSends(failedRun, { ...completed, exitCode: 1 });
        const { props, rerender } = await ready();
        fireEvent.click(button("Run"));
        await waitFor(() => expect(props.onFixError).toHaveBeenCalledTimes(1));
        const [, , options] = (props.onFixError as ReturnType<typeof vi.fn>).mock.calls[0];
        rerender(<RuntimePanel {...props} repairCancellation={options.id} />);
        await waitFor(() => expect(button("Run").disabled).toBe(false));
        const shown = { output: output(), status: statusLine() };
        expect(shown.status).toContain(" · 1.25 s · stdout 6 B / stderr 0 B");
        runSends([phase("confirm"), phase("finished")], { ...completed, status: "CANCELLED", exitCode: null, elapsedMs: 0, stdoutBytes: 0 });
        fireEvent.click(button("Run"));
        await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
        await waitFor(() => expect(button("Run").disabled).toBe(false));
        // The failed Run's output comes back with its own figures and its repair offer.
        expect({ output: output(), status: statusLine() }).toEqual(shown);
        expect(button("แก้ Error").disabled).toBe(false);
        // A Run that did not run asks for no repair of its own.
        expect(props.onFixError).toHaveBeenCalledTimes(1);
      },
    ],
  ])("%s", async (_name, scenario) => {
    await scenario();
  });
});

// One press of the panel calls several native commands that ask the service: a Build/Test/Run press
// its source check, its tool check, a fresh decision and start_runtime; an installation from the tools
// dialog a fresh decision and start_runtime. Only the press's first command may say that nothing was
// sent; once one was answered, a later one that could not send its request leaves the press's result
// at the service unknown. The source check fails with the error record, the others with the native
// line as plain text.
describe("a press of the panel whose command could not be sent", () => {
  const cause = "http://127.0.0.1:9: ไม่มี server รับการเชื่อมต่อที่ address และ port นี้ (ถูกปฏิเสธ) · ตรวจ Kovra server ใน Tools → Setting";
  const unsent = unsentNetworkFailure(cause);
  const notSentLine = `NETWORK · ${unsent.message} · ผลคำขอ: not_sent`;
  const missingTools = {
    ready: false,
    message: "Python dependencies ยังไม่พร้อม",
    action: "build",
    project_kind: "PYTHON",
    install_available: true,
    installation_guidance: { packages: [{ name: "flask", required_version: "==3.0.3" }], project_target: "target/kovra-python-venv" },
  };

  const refuse = (command: string, failure: unknown) => () => {
    bridge.handlers[command] = () => Promise.reject(failure);
  };
  // Only the next decision asked, the press's own; the one the panel asks after the press waits (an
  // answer to it would show that the failure no longer holds, and take its line away).
  const refuseNextDecision = () => {
    let refused = false;
    bridge.handlers.runtime_ui_decision = () => {
      if (refused) return new Promise(() => {});
      refused = true;
      return Promise.reject(unsent.message);
    };
  };
  const pressBuild = async (refuseCommand: () => void) => {
    refuseCommand();
    fireEvent.click(button("Build"));
  };
  const installFromDialog = async (refuseCommand: () => void) => {
    bridge.handlers.check_runtime_requirements = () => missingTools;
    fireEvent.click(button("Build"));
    const install = await screen.findByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" });
    refuseCommand();
    fireEvent.click(install);
  };

  it.each([
    ["Build: the source check, its first command", pressBuild, refuse("check_saved_project", unsent), notSentLine],
    ["Build: the tool check, after the source check was answered", pressBuild, refuse("check_runtime_requirements", unsent.message), unknownNetworkText(cause)],
    ["Build: the decision, after the tool check was answered", pressBuild, refuseNextDecision, unknownNetworkText(cause)],
    ["Build: start_runtime, after the decision was answered", pressBuild, refuse("start_runtime", unsent.message), unknownNetworkText(cause)],
    ["installation: the decision, its first command", installFromDialog, refuseNextDecision, unsent.message],
    ["installation: start_runtime, after the decision was answered", installFromDialog, refuse("start_runtime", unsent.message), unknownNetworkText(cause)],
  ])("%s: the error line", async (_name, press, refuseCommand, line) => {
    await ready();
    await press(refuseCommand);
    await waitFor(() => expect(errorLine()).toBe(line));
  });

  // A decision the Build asked for could not be had, before its step or after it; the decision the
  // panel asks once the press ends is answered. The failure's line goes with it, and the status is
  // the decision's own (no step was refused on these files).
  it.each([
    ["before its step", 0],
    ["after its step", 1],
  ])("a Build whose decision %s failed keeps no error line once a later one is answered", async (_name, failing) => {
    await ready();
    runSends([phase("finished")]);
    let asked = 0;
    bridge.handlers.runtime_ui_decision = () =>
      asked++ === failing ? Promise.reject(unsent.message) : decision({ message: "พร้อม Build/Test/Run อีกครั้ง" });
    fireEvent.click(button("Build"));
    await waitFor(() => expect(asked).toBe(failing + 2));
    await waitFor(() => expect(statusLine()).toContain("พร้อม Build/Test/Run อีกครั้ง"));
    expect(errorLine()).toBe("");
  });
});
