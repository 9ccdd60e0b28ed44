// A page clock for stream tests: time moves only when a test says so, and a scheduled paint runs only
// at the frame the test plays.

import type { FrameClock } from "../chat/streamTypes";

interface Scheduled {
  run: () => void;
  live: boolean;
}

export class ManualFrameClock implements FrameClock {
  time = 0;
  hidden = false;
  private queue: Scheduled[] = [];

  now = (): number => this.time;

  visible = (): boolean => !this.hidden;

  schedule = (run: () => void): (() => void) => {
    const entry = { run, live: true };
    this.queue.push(entry);
    return () => {
      entry.live = false;
    };
  };

  get pending(): boolean {
    return this.queue.some((entry) => entry.live);
  }

  /** Moves the time on and runs every paint that waited for this frame. */
  frame(ms = 16): void {
    this.time += ms;
    const due = this.queue;
    this.queue = [];
    for (const entry of due) if (entry.live) entry.run();
  }

  /** Plays frames until nothing waits for one (bounded, so a paint loop fails the test instead of hanging). */
  drain(ms = 16, limit = 10_000): number {
    let frames = 0;
    while (this.pending && frames < limit) {
      this.frame(ms);
      frames += 1;
    }
    return frames;
  }
}

/** A clock for tests that await a whole stream: paints run on the next task, time moves 16 ms a frame. */
export function taskFrameClock(visible = true): FrameClock {
  let time = 0;
  return {
    now: () => time,
    visible: () => visible,
    schedule(run) {
      const timer = setTimeout(() => {
        time += 16;
        run();
      }, 0);
      return () => clearTimeout(timer);
    },
  };
}
