// @vitest-environment jsdom
// The step chips speak of steps that ran. A press whose run is refused on its way to the step (the
// service's certificate swapped after its decision, files saved after the question) leaves every
// chip as it was, an earlier Build's success too, and its status says which press did not start; a
// sequence's step refused after the one before it ran is not called failed; a step that began and
// then failed reads as failed.
import { bridge, button, chips, decision, errorLine, out, phase, ready, statusLine } from "../test/runtimePanelHarness";
import { fireEvent, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { unsentNetworkFailure } from "../test/networkFailures";
import { kStoppedBeforeStart, pressNotStartedStatus, stepNotStartedStatus } from "./runtimeTexts";
import type { StepStates } from "./runtimeTypes";

// The press's earlier requests were answered, so the line says the run's result is not known; it
// keeps the cause.
const cause = "https://kovra.example: certificate ของ server ไม่ผ่านการตรวจ · ตรวจ Kovra server ใน Tools → Setting";
const certificate = unsentNetworkFailure(cause).message;
const snapshotChanged = "Runtime source snapshot เปลี่ยนหลัง Server ออกคำสั่ง";
const filesChanged = "ไฟล์โปรเจกต์เปลี่ยนระหว่าง Build/Test/Run";

type Message = ReturnType<typeof phase>;

/**
 * The run of a press sends `messages` and is then refused with `refusal`; from then on the service is
 * lost, so the decisions asked after the press fail too and leave the chips to what the press did.
 */
function refusedAfter(messages: Message[], refusal: string) {
  bridge.handlers.start_runtime = (args) => {
    const channel = bridge.channel(args);
    messages.forEach((message, index) => channel.send({ runId: args.runId, sequence: index, stream: null, ...message }));
    bridge.handlers.runtime_ui_decision = () => Promise.reject(certificate);
    return Promise.reject(refusal);
  };
}

// The chat's composer slot, where the panel draws "Auto Build/Test/Run".
beforeEach(() => {
  document.body.appendChild(document.createElement("span")).id = "composer-auto-runtime";
});
afterEach(() => document.getElementById("composer-auto-runtime")?.remove());

const earlier: StepStates = { build: "success", test: "success", run: "idle" };

describe("a press whose run ended before its step began", () => {
  it.each<[string, string, Message[], string, string]>([
    ["Build refused at its preparation", "Build", [], certificate, cause],
    ["Test refused at its preparation", "Test", [], certificate, cause],
    ["Auto Build/Test/Run refused at its preparation", "Auto Build/Test/Run", [], certificate, cause],
    // The question was answered Yes, then the files were found saved since the service's answer.
    ["Run refused after its question", "Run", [phase("confirm")], snapshotChanged, snapshotChanged],
  ])("%s keeps the chips as they were and says it did not start", async (_name, press, messages, refusal, shown) => {
    bridge.handlers.runtime_ui_decision = () => decision({ steps: earlier });
    await ready();
    await waitFor(() => expect(chips()).toEqual(earlier));
    refusedAfter(messages, refusal);
    fireEvent.click(button(press));
    await waitFor(() => expect(errorLine()).toContain(shown));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(chips()).toEqual(earlier);
    expect(statusLine()).toBe(pressNotStartedStatus(press, kStoppedBeforeStart));
  });

  // The sequence's Build began on these files, so the later steps' earlier results no longer count.
  it("a sequence whose Test was refused after its Build passed shows Build's success and Test not run", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ steps: earlier });
    await ready();
    // The files changed after Build: the native side refuses Test before it starts.
    refusedAfter([phase("build_running"), phase("running"), out("stdout", "built\n"), phase("build_success"), phase("test_error"), phase("finished")], filesChanged);
    fireEvent.click(button("Auto Build/Test/Run"));
    await waitFor(() => expect(errorLine()).toBe(filesChanged));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(chips()).toEqual({ build: "success", test: "idle", run: "idle" });
    expect(statusLine()).toBe(stepNotStartedStatus("Test"));
  });

  it.each<[string, string, Message[], Partial<StepStates>]>([
    ["a Build whose program started", "Build", [phase("confirm"), phase("running"), out("stderr", "boom\n")], { build: "error" }],
    ["a sequence whose Test started", "Auto Build/Test/Run", [phase("build_running"), phase("build_success"), phase("test_running")], { build: "success", test: "error" }],
  ])("%s and was then refused reads as failed", async (_name, press, messages, states) => {
    bridge.handlers.runtime_ui_decision = () => decision({ steps: earlier });
    await ready();
    refusedAfter(messages, "Runtime ถูกขัดจังหวะ กรุณาตรวจสถานะก่อนรันใหม่");
    fireEvent.click(button(press));
    await waitFor(() => expect(errorLine()).toBe("Runtime ถูกขัดจังหวะ กรุณาตรวจสถานะก่อนรันใหม่"));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(chips()).toMatchObject(states);
    expect(statusLine()).toBe("Runtime ไม่สำเร็จ");
  });
});
