// How long the page is blocked while a 10 MB answer streams in at full speed: every channel message
// and every display frame is timed, and the longest of each is printed beside the frames painted.
// Times are CPU time of the process, so a busy machine does not count as a stall of the page.
// Run: cd ui && npx vitest bench --run bench/streamStall.bench.ts   (goal: no stall over 50 ms)

import { bench } from "vitest";
import { StreamPresenter } from "../src/chat/streamPresenter";
import type { FrameClock } from "../src/chat/streamTypes";

const kAnswerUnits = 10 * 1024 * 1024;
const kDeltaUnits = 4_096;
const kFrameMs = 16;
function cpuMs(): number {
  const usage = process.cpuUsage();
  return (usage.user + usage.system) / 1000;
}

const chunk = "สวัสดีครับ hello world 👋🏽 ".repeat(Math.ceil(kDeltaUnits / 26)).slice(0, kDeltaUnits);

function run(deltasPerFrame: number): void {
  let time = 0;
  let queue: (() => void)[] = [];
  const clock: FrameClock = {
    now: () => time,
    visible: () => true,
    schedule(job) {
      queue.push(job);
      return () => (queue = queue.filter((other) => other !== job));
    },
  };
  let frames = 0;
  const model = new StreamPresenter("bench", clock, () => (frames += 1), kAnswerUnits + kDeltaUnits);
  let sequence = 0;
  let longestMessage = 0;
  let longestFrame = 0;
  let frameIndex = 0;
  const slowFrames: string[] = [];
  const frame = () => {
    time += kFrameMs;
    const due = queue;
    queue = [];
    const started = cpuMs();
    for (const job of due) job();
    const spent = cpuMs() - started;
    if (spent > 20) slowFrames.push(`${frameIndex}:${spent.toFixed(0)}`);
    frameIndex += 1;
    longestFrame = Math.max(longestFrame, spent);
  };
  for (let sent = 0; sent < kAnswerUnits; sent += kDeltaUnits) {
    const started = cpuMs();
    model.receive({ streamId: "bench", sequence: sequence++, event: "delta", text: chunk });
    longestMessage = Math.max(longestMessage, cpuMs() - started);
    if (sequence % deltasPerFrame === 0) frame();
  }
  model.receive({ streamId: "bench", sequence, event: "complete" });
  let drained = 0;
  while (queue.length > 0 && drained++ < 10_000) frame();
  const shown = model.snapshot();
  console.log(
    `${deltasPerFrame} deltas/frame: ${shown.text.length} units shown, phase ${shown.phase}, ${frames} paints, ` +
      `${(frames / ((time || 1) / 1000)).toFixed(0)} paints/s of page time, longest message ${longestMessage.toFixed(2)} ms, ` +
      `longest frame ${longestFrame.toFixed(2)} ms, slow frames ${slowFrames.join(" ")}`,
  );
}

const once = { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 };
bench("10 MB answer, 1 delta a frame", () => run(1), once);
bench("10 MB answer, 16 deltas a frame", () => run(16), once);
