// The runtime self-test of "--runtime-smoke": builds, tests and runs the fixture project through the
// same commands as the runtime panel and checks what a user relies on there: ordered and complete
// output, the phases of a run, arguments and input that reach the program unchanged, no keys in its
// environment, a failing exit that is no success, a web program's page previewed on loopback and
// stopped, a stop that ends the whole program, and the refusals while a run is active. The case
// "compile-error" only builds a project that does not compile and checks that failure.
// The native side answers the run confirmation and the input pick itself in fixture mode.

import { Channel, invoke, isApiError } from "../bridge";
import { runProject } from "../runtime/runProject";
import type { RunAction, RunOutcome, RunOutputEvent } from "../runtime/runtimeTypes";
import { refused, type Checks, type Measurements } from "./checks";

export const kArgsNoShell = ["path with spaces", "ไทย 👩🏽‍💻", "& $literal", 'quote"tail\\'];
export const kInputText = "ไทย input 👩🏽‍💻";
export const kStdinText = "ไทย stdin";
const kWebStopMs = 8_000;
const kLifecycle = "confirm,running,finished";

type Handler = (message: RunOutputEvent, runId: string) => void;

interface ProjectReply {
  id: string;
}

interface InputChoice {
  id: string;
}

/** What one run of the test saw: its messages' text and phases, reset for every run. */
interface RunSeen {
  output: string;
  phases: string[];
}

const complete = (result: RunOutcome) => result.outputComplete === true && !result.outputError;

/** The text of an unexpected failure, as the report keeps it. */
export function failureTextOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (isApiError(error) || error instanceof Error) return error.message;
  return "native runtime failure";
}

/** The checks of the build of a project that does not compile. */
export function compilerChecks(build: RunOutcome, seen: RunSeen): Checks {
  return {
    expectedCompilerFailure: build.exitCode === 101 && seen.output.includes("error[E0596]") && complete(build),
    noProgramLaunch: build.stdoutBytes === 0,
    compilerExitPreserved: build.exitCode === 101,
    compilerOutputDrained: complete(build),
    compilerStderrReceived: build.stderrBytes > 0,
    compilerPhaseLifecycle: seen.phases.join(",") === kLifecycle,
    compilerOutcomeCompleted: build.status === "COMPLETED",
  };
}

/** True when every argument came back as its own "ARGn:" line, byte for byte. */
export function argumentsArrived(output: string, args: string[]): boolean {
  const lines = output.split("\n");
  return args.every((arg, index) => lines.includes(`ARG${index}:${arg}`));
}

export async function runNativeRuntimeSmoke(runtimeCase: string): Promise<void> {
  const checks: Checks = {};
  const measurements: Measurements = {};
  let seen: RunSeen = { output: "", phases: [] };
  let projectId = "";

  // Runs one action to its end through the panel's `runProject`, then asks for the run decision as
  // the panel does after every run.
  const run = async (action: RunAction, args: string[] = [], inputId: string | null = null, handler?: Handler) => {
    const runId = crypto.randomUUID();
    let expected = 0;
    seen = { output: "", phases: [] };
    const result = await runProject({
      runId,
      projectId,
      action,
      args,
      inputId,
      pipeline: false,
      install: false,
      onMessage: (message) => {
        if (message.sequence !== expected) checks.orderedOutput = false;
        expected = message.sequence + 1;
        if ((action === "build" || action === "test") && message.kind === "preview") {
          checks.buildTestDoNotOpenBrowser = false;
        }
        if (message.kind === "phase") seen.phases.push(message.text);
        if (message.kind === "output") seen.output += message.text;
        handler?.(message, runId);
      },
      onOrderError: () => {
        checks.orderedOutput = false;
      },
    });
    measurements[action] = result;
    await invoke("runtime_ui_decision", { projectId, runId, outputComplete: complete(result) });
    return { result, runId };
  };

  // A web run is stopped after a while even when its page never opens, so the step cannot hang.
  const stopTimer = () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    return {
      start: (runId: string) => {
        if (timer === undefined) {
          timer = setTimeout(() => void invoke("stop_runtime", { runId }).catch(() => {}), kWebStopMs);
        }
      },
      clear: () => clearTimeout(timer),
    };
  };

  try {
    const project = await invoke<ProjectReply>("rescan_project");
    projectId = project.id;
    checks.orderedOutput = true;

    const { result: build } = await run("build");
    if (runtimeCase === "compile-error") {
      Object.assign(checks, compilerChecks(build, seen));
    } else {
      checks.realNativeBuild = build.exitCode === 0 && complete(build);
      const { result: test } = await run("test");
      checks.realNativeTests = test.exitCode === 0 && seen.output.includes("1 passed") && complete(test);

      const picked = await invoke<InputChoice | null>("pick_runtime_input", { projectId });
      checks.nativePickedInput = typeof picked?.id === "string";
      checks.nativeRunSelectedInput = false;
      if (picked) {
        const { result } = await run("run", ["file"], picked.id);
        checks.nativeRunSelectedInput = result.exitCode === 0 && seen.output.includes(`FILE:${kInputText}`);
      }

      const { result: argsRun } = await run("run", kArgsNoShell);
      checks.nativeArgsNoShell = argsRun.exitCode === 0 && argumentsArrived(seen.output, kArgsNoShell);
      checks.nativeCredentialsNotInjected = seen.output.includes("SECRET_ENV:false");
      checks.nativePhaseLifecycle = seen.phases.join(",") === kLifecycle;

      const { result: failed } = await run("run", ["fail"]);
      checks.nonzeroExitIsNotSuccess = failed.exitCode === 7 && seen.output.includes("stderr ไทย");
      if (checks.buildTestDoNotOpenBrowser !== false) checks.buildTestDoNotOpenBrowser = true;

      await webRun();
      await reportedUrlRun();
      await stdinRun();
      await waitRun();

      checks.invalidBuildArgsDenied = await refused(run("build", ["bad"]));

      const earlyId = crypto.randomUUID();
      await invoke("stop_runtime", { runId: earlyId });
      const early = await runProject({
        runId: earlyId,
        projectId,
        action: "run",
        args: ["wait"],
        inputId: null,
        pipeline: false,
        install: false,
        onMessage: () => {},
        onOrderError: () => {
          checks.orderedOutput = false;
        },
      });
      checks.earlyStopNeverLaunches = early.status === "CANCELLED" && early.exitCode === null;

      const refusedRun = (runProjectId: string, inputId: string | null) =>
        refused(
          runProject({
            runId: crypto.randomUUID(),
            projectId: runProjectId,
            action: "run",
            args: [],
            inputId,
            pipeline: false,
            install: false,
            onMessage: () => {},
            onOrderError: () => {},
          }),
        );
      checks.wrongProjectDenied = await refusedRun("wrong-project", null);
      checks.forgedInputDenied = await refusedRun(projectId, "renderer-forged-input");
    }
  } catch (error) {
    checks.exception = false;
    measurements.error = failureTextOf(error);
  }
  await invoke("finish_smoke", { checks, measurements });

  // A program that serves a page without printing its address: the native side finds the page on
  // the run's own loopback listener and opens it; the preview is refused for another project and
  // after the run ended.
  async function webRun(): Promise<void> {
    const timer = stopTimer();
    let previewed: Promise<void> = Promise.resolve();
    let opened = false;
    checks.previewWrongProjectDenied = false;
    checks.previewReopenBoundId = false;
    const { result, runId } = await run("run", ["web"], null, (message, id) => {
      if (message.kind === "phase" && message.text === "running") timer.start(id);
      if (message.kind !== "preview" || message.text !== "opened" || opened) return;
      opened = true;
      measurements.webUrl = message.url;
      previewed = (async () => {
        checks.previewWrongProjectDenied = await refused(
          invoke("open_runtime_preview", { runId: id, projectId: "wrong-project" }),
        );
        checks.previewReopenBoundId = !(await refused(invoke("open_runtime_preview", { runId: id, projectId })));
        await invoke("stop_runtime", { runId: id }).catch(() => {});
      })();
    });
    await previewed;
    timer.clear();
    const url = typeof measurements.webUrl === "string" ? measurements.webUrl : "";
    checks.silentWebHasNoPrintedUrl = result.stdoutBytes === 0;
    checks.silentWebAutoPreview =
      opened && result.status === "STOPPED" && /^http:\/\/127\.0\.0\.1:\d+\/$/.test(url);
    checks.previewAfterStopDenied = await refused(invoke("open_runtime_preview", { runId, projectId }));
  }

  // A program that prints its page's address with a path and query: the preview keeps them.
  async function reportedUrlRun(): Promise<void> {
    const timer = stopTimer();
    let pathKept = false;
    const { result } = await run("run", ["web-url"], null, (message, id) => {
      if (message.kind === "phase" && message.text === "running") timer.start(id);
      if (message.kind !== "preview" || message.text !== "opened") return;
      const url = message.url ?? "";
      pathKept = url.startsWith("http://127.0.0.1:") && url.endsWith("/login?from=kovra");
      void invoke("stop_runtime", { runId: id }).catch(() => {});
    });
    timer.clear();
    checks.reportedUrlPathPreserved = pathKept && result.status === "STOPPED";
  }

  // A line on standard input, then its end: the program echoes the line and exits.
  async function stdinRun(): Promise<void> {
    let written: Promise<boolean> = Promise.resolve(false);
    let started = false;
    const { result } = await run("run", ["stdin"], null, (message, id) => {
      if (message.kind !== "phase" || message.text !== "running" || started) return;
      started = true;
      written = (async () => {
        await invoke("runtime_input", { runId: id, projectId, text: kStdinText });
        await invoke("runtime_input", { runId: id, projectId, text: null });
        return true;
      })().catch(() => false);
    });
    checks.nativeStdinAndEOF =
      (await written) && result.exitCode === 0 && seen.output.includes(`INPUT:${kStdinText}`);
  }

  // A program that waits until stopped: while it runs, a second run, a project switch and an apply
  // are refused; the stop then ends it and its output is complete.
  async function waitRun(): Promise<void> {
    const held: { denials?: Promise<[boolean, boolean, boolean]> } = {};
    const { result } = await run("run", ["wait"], null, (_message, id) => {
      const ready = /READY:(\d+)/.exec(seen.output);
      if (!ready || held.denials) return;
      measurements.childPid = Number(ready[1]);
      const denials = Promise.all([
        refused(
          invoke("start_runtime", {
            runId: crypto.randomUUID(),
            projectId,
            action: "build",
            args: [],
            inputId: null,
            onEvent: new Channel(),
          }),
        ),
        refused(invoke("open_project")),
        refused(
          invoke("apply_mutation_plan", { requestId: crypto.randomUUID(), planId: "forged", onEvent: new Channel() }),
        ),
      ]);
      held.denials = denials;
      void denials.then(() => invoke("stop_runtime", { runId: id }).catch(() => {}));
    });
    const [parallel, projectSwitch, apply] = held.denials ? await held.denials : [false, false, false];
    checks.parallelRunDenied = parallel;
    checks.projectSwitchDenied = projectSwitch;
    checks.applyWhileRunningDenied = apply;
    checks.stopOwnedTree = result.status === "STOPPED" && complete(result);
  }
}
