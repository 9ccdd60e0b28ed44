import { bridge } from "../test/installFakeBridge";
import { beforeEach, describe, expect, it } from "vitest";
import { argumentsArrived, kArgsNoShell, runNativeRuntimeSmoke } from "./nativeRuntimeSmoke";

interface Sent {
  kind: string;
  text: string;
  stream?: string;
  skip?: boolean; // leaves a gap in the numbering before this message
}

const compilerOutput: Sent = {
  kind: "output",
  stream: "stderr",
  text: "error[E0596]: cannot borrow `runs` as mutable, as it is not declared as mutable\n",
};
const phase = (text: string): Sent => ({ kind: "phase", text });
const failedBuild = { status: "COMPLETED", exitCode: 101, elapsedMs: 5, stdoutBytes: 0, stderrBytes: 80 };

/** A native side whose one build sends `messages` and replies `reply` (a text: rejects with it). */
function buildAnswers(messages: Sent[], reply: object | string) {
  bridge.handlers.rescan_project = () => ({ id: "project-1", files: [] });
  bridge.handlers.runtime_ui_decision = () => ({ actions: {} });
  bridge.handlers.finish_smoke = () => null;
  bridge.handlers.start_runtime = (args) => {
    if (typeof reply === "string") throw reply;
    const channel = bridge.channel(args);
    let sequence = 0;
    for (const message of messages) {
      if (message.skip) sequence += 1;
      channel.send({ runId: args.runId, sequence: sequence++, url: undefined, stream: null, ...message });
    }
    return reply;
  };
}

function report() {
  const finish = bridge.calls.find((call) => call.cmd === "finish_smoke");
  return finish?.args as { checks: Record<string, boolean>; measurements: Record<string, unknown> };
}

describe("runNativeRuntimeSmoke, compile-error case", () => {
  beforeEach(() => bridge.reset());

  const cases: {
    name: string;
    messages: Sent[];
    reply: object | string;
    failed: string[];
    error?: string;
  }[] = [
    {
      name: "a build that fails to compile passes every compiler check",
      messages: [phase("confirm"), phase("running"), compilerOutput, phase("finished")],
      reply: failedBuild,
      failed: [],
    },
    {
      name: "a build that opens a preview fails the browser check, which is present only then",
      messages: [phase("confirm"), phase("running"), { kind: "preview", text: "opened" }, compilerOutput, phase("finished")],
      reply: failedBuild,
      failed: ["buildTestDoNotOpenBrowser"],
    },
    {
      name: "a gap in the numbering fails the order and leaves the output incomplete",
      messages: [phase("confirm"), phase("running"), { ...compilerOutput, skip: true }, phase("finished")],
      reply: failedBuild,
      failed: ["compilerOutputDrained", "compilerPhaseLifecycle", "expectedCompilerFailure", "orderedOutput"],
    },
    {
      name: "a build that printed to stdout and ended otherwise fails those checks",
      messages: [phase("confirm"), phase("running"), compilerOutput, phase("finished")],
      reply: { ...failedBuild, status: "FAILED", exitCode: 1, stdoutBytes: 3 },
      failed: ["compilerExitPreserved", "compilerOutcomeCompleted", "expectedCompilerFailure", "noProgramLaunch"],
    },
    {
      name: "a refused build ends the steps with the exception and its text",
      messages: [],
      reply: "Runtime ไม่พร้อม",
      failed: ["exception"],
      error: "Runtime ไม่พร้อม",
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      buildAnswers(c.messages, c.reply);
      await runNativeRuntimeSmoke("compile-error");
      const { checks, measurements } = report();
      const failed = Object.keys(checks).filter((name) => checks[name] !== true).sort();
      expect(failed).toEqual(c.failed);
      if (c.error === undefined) expect(Object.keys(checks).length).toBeGreaterThanOrEqual(8);
      expect(measurements.error).toBe(c.error);
      // Only the build ran, and only a run that ended was followed by its run decision.
      const starts = bridge.calls.filter((call) => call.cmd === "start_runtime");
      expect(starts.map((call) => call.args.action)).toEqual(["build"]);
      const decisions = bridge.calls.filter((call) => call.cmd === "runtime_ui_decision");
      expect(decisions.length).toBe(c.error === undefined ? 1 : 0);
    });
  }
});

describe("argumentsArrived", () => {
  it("needs every argument on a line of its own, byte for byte", () => {
    const lines = kArgsNoShell.map((arg, index) => `ARG${index}:${arg}\n`).join("");
    expect(argumentsArrived(lines + "SECRET_ENV:false\n", kArgsNoShell)).toBe(true);
    expect(argumentsArrived(lines.replace('quote"tail\\', 'quote"tail'), kArgsNoShell)).toBe(false);
    expect(argumentsArrived(lines.replace("ARG1:", "ARG2:"), kArgsNoShell)).toBe(false);
  });
});
