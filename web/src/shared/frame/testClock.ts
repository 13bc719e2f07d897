// For tests: a Clock whose time moves only when told. `advance` runs the timers that fall due,
// earliest first, each at its own time (a timer set while advancing runs too if it falls due
// within the step); `settle` advances and then lets the promises those timers started run on.
import type { Clock } from "./clock";

export interface TestClock extends Clock {
  advance(ms: number): void;
  settle(ms: number): Promise<void>;
  /** Timers set and neither run nor cleared. */
  pending(): number;
}

export function testClock(start = 1_000_000): TestClock {
  let now = start;
  let nextId = 1;
  const timers: { at: number; fn: () => void; id: number }[] = [];
  const clock: TestClock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + Math.max(0, ms), fn, id });
      return id;
    },
    clearTimeout: (id) => {
      const at = timers.findIndex((t) => t.id === id);
      if (at >= 0) timers.splice(at, 1);
    },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        // Earliest first; equal times in the order they were set.
        let due = -1;
        for (let i = 0; i < timers.length; i++) if (timers[i].at <= until && (due < 0 || timers[i].at < timers[due].at)) due = i;
        if (due < 0) break;
        const [t] = timers.splice(due, 1);
        now = Math.max(now, t.at);
        t.fn();
      }
      now = until;
    },
    async settle(ms) {
      clock.advance(ms);
      for (let i = 0; i < 20; i++) await Promise.resolve();
    },
    pending: () => timers.length,
  };
  return clock;
}
