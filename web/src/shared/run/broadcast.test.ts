import { describe, expect, it } from "vitest";
import { followRunMeasure, measureFor, startRunBroadcast } from "./broadcast";

// A bus that delivers emitted events to every listener, as the shell's bus does for both pages.
function fakeBus() {
  const listeners = new Map<string, ((e: { event: string; payload: unknown; id: number }) => void)[]>();
  const sent: [string, unknown][] = [];
  const bus = {
    listen: async (event: string, handler: (e: any) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return async () => {};
    },
    emit: async (event: string, payload?: unknown) => {
      sent.push([event, payload ?? null]);
      for (const h of listeners.get(event) ?? []) h({ event, payload: payload ?? null, id: 0 });
    },
  };
  return { bus: bus as never, sent, send: bus.emit };
}

describe("the run measure between the pages", () => {
  it("the popover sends a measure only when it changed, and again on request; the library keeps it", async () => {
    const { bus, sent, send } = fakeBus();
    await startRunBroadcast({}, bus);
    await followRunMeasure(bus);
    const measures = () => sent.filter(([e]) => e === "run://measure").map(([, p]) => p);
    expect(measures()).toEqual([{ driveId: null }]);
    await send("agent://scan-started", { driveId: "d1", phases: ["walk", "save"] });
    await send("snapshot://progress", { phase: "walk", files: 10, bytes: 5 });
    await send("snapshot://progress", { phase: "walk", files: 10, bytes: 5 });
    expect(measures()).toHaveLength(3);
    expect(measures()[2]).toMatchObject({ driveId: "d1", phase: "index", counts: "10 files", pct: 0 });
    expect(measureFor("d1")).toMatchObject({ driveId: "d1", done: 10 });
    await send("run://measure-request");
    expect(measures()).toHaveLength(4);
    await send("agent://scan-done", { driveId: "d1" });
    expect(measures().at(-1)).toEqual({ driveId: null });
    expect(measureFor("d1")).toBeNull();
  });
});
