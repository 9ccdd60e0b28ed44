// The soak of "--soak-check": for the given time it repeats editor, diff and fixture-stream work and
// checks after every cycle that no editor model and no fixture stream was left behind.

import { invoke, type IpcTransport } from "../bridge";
import type { StreamMetrics } from "../chat/streamTypes";
import { runFixtureStream } from "./fixtureStream";
import type { Checks, Measurements } from "./checks";

const kCycleText = `${"// ภาษาไทย 👩🏽‍💻\n".repeat(1_500)}fn main() {}\n`;
const kDiffShowMs = 120;
const kCyclePauseMs = 300;
const kMinimumCycles = 40;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface SoakSample {
  elapsedMs: number;
  cycles: number;
  models: number;
  jobs: number;
  render: StreamMetrics;
}

export async function runNativeSoak(
  seconds: number,
  transport?: IpcTransport,
): Promise<{ checks: Checks; measurements: Measurements }> {
  const { editor } = await import("../editor/monaco");
  const start = performance.now();
  let cycles = 0;
  let ok = true;
  const samples: SoakSample[] = [];
  const baseline = editor.getModels().length;
  const container = document.createElement("div");
  container.style.cssText = "position:fixed;inset:120px 220px 120px 250px";
  document.body.append(container);
  try {
    while (performance.now() - start < seconds * 1000) {
      const original = editor.createModel(kCycleText, "rust");
      const modified = editor.createModel(kCycleText, "rust");
      const view = editor.create(container, { model: modified, theme: "kovra-dark", automaticLayout: true });
      view.executeEdits("soak", [
        { range: { startLineNumber: 1, startColumn: 1, endLineNumber: 1, endColumn: 1 }, text: "// draft only\n" },
      ]);
      view.dispose();
      const diff = editor.createDiffEditor(container, {
        readOnly: true,
        originalEditable: false,
        automaticLayout: true,
      });
      diff.setModel({ original, modified });
      await wait(kDiffShowMs);
      diff.dispose();
      original.dispose();
      modified.dispose();

      const stream = await runFixtureStream(`soak-${cycles}`, "burst", () => {}, undefined, transport);
      const models = editor.getModels().length;
      const jobs = await invoke<number>("fixture_stream_count", {}, transport);
      ok = ok && models === baseline && jobs === 0 && stream.snapshot.phase === "completed";
      cycles += 1;
      if (cycles % 10 === 0) {
        samples.push({
          elapsedMs: Math.round(performance.now() - start),
          cycles,
          models,
          jobs,
          render: stream.snapshot.metrics,
        });
      }
      await wait(kCyclePauseMs);
    }
  } finally {
    container.remove();
  }
  const durationMs = performance.now() - start;
  return {
    checks: {
      soakModelsAndJobsReleased: ok,
      soakRepeatedNativeWork: cycles >= kMinimumCycles && durationMs >= seconds * 1000,
    },
    measurements: {
      durationMs: Math.round(durationMs),
      cycles,
      baselineModels: baseline,
      samples,
      synthetic: true,
      projectFileWrites: 0,
      providerCalls: 0,
    },
  };
}
