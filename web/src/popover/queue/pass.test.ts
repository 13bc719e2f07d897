import { describe, expect, it } from "vitest";
import type { VerifyQueueItem } from "../../shared/scans";
import { QueuePass, type PassDeps } from "./pass";
import type { TaskAnswer } from "./schedule";

const item = (id: string, when: "now" | "overnight", kind: VerifyQueueItem["kind"] = "deep"): VerifyQueueItem => ({
  id,
  driveId: "d-" + id,
  driveLabel: id,
  kind,
  enqueuedAt: "2026-01-10T00:00:00Z",
  attempts: 0,
  when,
});

function harness(items: VerifyQueueItem[], answers: Record<string, TaskAnswer>, hour = 22) {
  let t = new Date(2026, 0, 10, hour, 0).getTime();
  const ran: string[] = [];
  const holds: boolean[] = [];
  const deps: PassDeps = {
    stored: () => items,
    records: async () => [],
    connected: () => true,
    eligibility: async () => ({
      signedIn: true,
      taskRunning: false,
      overnightVerify: true,
      idleSeconds: 900,
      idleThresholdMin: 15,
      now: new Date(t),
    }),
    run: async (i) => (ran.push(i.id), answers[i.id] ?? "done"),
    remove: (id) =>
      void items.splice(
        items.findIndex((i) => i.id === id),
        1,
      ),
    markFailed: (id) => {
      const i = items.find((x) => x.id === id)!;
      i.attempts += 1;
      i.lastSkip = "failed";
    },
    hold: (on) => void holds.push(on),
    now: () => new Date(t),
  };
  return { pass: new QueuePass(deps), ran, holds, items, advance: (ms: number) => (t += ms) };
}

describe("queue pass", () => {
  it("a failing overnight item is kept with one more attempt and passed over for ten minutes; the next one runs", async () => {
    const h = harness([item("a", "overnight"), item("b", "overnight")], { a: "error" });
    await h.pass.request();
    expect(h.items.map((i) => [i.id, i.attempts])).toEqual([
      ["a", 1],
      ["b", 0],
    ]);
    await h.pass.request();
    expect(h.ran).toEqual(["a", "b"]);
    expect(h.items.map((i) => i.id)).toEqual(["a"]);
    h.advance(10 * 60_000);
    await h.pass.request();
    expect(h.ran).toEqual(["a", "b", "a"]);
    expect(h.items[0].attempts).toBe(2);
    expect(h.holds).toEqual([true]);
  });

  it("a failing now item is removed, a refused one kept; a report runs like the others", async () => {
    const h = harness([item("p", "now", "report"), item("n", "now"), item("r", "now")], { n: "error", r: "refused" }, 12);
    await h.pass.request();
    await h.pass.request();
    await h.pass.request();
    expect(h.ran).toEqual(["p", "n", "r"]);
    expect(h.items.map((i) => i.id)).toEqual(["r"]);
  });

  it("a manifest item that failed is kept with one more attempt, now or overnight; one that handled itself is passed over", async () => {
    const h = harness([item("m", "now", "mhl"), item("h", "overnight", "mhl"), item("o", "overnight")], { m: "failed", h: "handled" });
    await h.pass.request();
    await h.pass.request();
    await h.pass.request();
    expect(h.ran).toEqual(["m", "h", "o"]);
    expect(h.items.map((i) => [i.id, i.attempts])).toEqual([
      ["m", 1],
      ["h", 0],
    ]);
  });
});
