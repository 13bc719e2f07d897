import { describe, expect, it } from "vitest";
import {
  claimedJob,
  clampProgress,
  heartbeatArgs,
  startAgent,
  type AgentHosted,
  type AgentProviders,
  type DesktopJob,
  type JobOutcome,
} from "./agent";

// A clock whose timers only fire when the test says so.
function manualClock() {
  const timers = new Map<number, { at: number; fn: () => void }>();
  const now = 0;
  let next = 1;
  return {
    now: () => new Date(now),
    setTimeout: (fn: () => void, ms: number) => {
      timers.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout: (h: unknown) => void timers.delete(h as number),
    pending: () => timers.size,
  };
}

function fakeHosted(jobs: unknown[]) {
  const updates: { id: string; fields: Record<string, unknown>; activeOnly: boolean }[] = [];
  const beats: Record<string, unknown>[] = [];
  let insert: () => void = () => {};
  let claims = 0;
  const hosted: AgentHosted = {
    heartbeat: async (a) => void beats.push(a),
    claim: async () => {
      claims += 1;
      return jobs.length > 0 ? jobs.shift() : null;
    },
    update: async (id, fields, activeOnly) => void updates.push({ id, fields, activeOnly }),
    onInsert: (cb) => {
      insert = cb;
      return () => (insert = () => {});
    },
  };
  return { hosted, updates, beats, claims: () => claims, insert: () => insert() };
}

const providers = (runJob: (j: DesktopJob) => Promise<JobOutcome>): AgentProviders => ({
  agentId: () => "agent-1",
  mountedDriveIds: () => ["d1"],
  hostName: async () => "mac",
  appVersion: async () => "1.0.0",
  busy: () => false,
  labelPrinters: () => null,
  runJob: (j) => runJob(j),
});

describe("remote-job agent", () => {
  it("runs at most 25 jobs a pass, one after another, and ends them", async () => {
    const jobs = Array.from({ length: 30 }, (_, i) => ({ id: `j${i}`, action: "deep_verify", drive_id: "d1", params: null }));
    const h = fakeHosted([...jobs]);
    const ran: string[] = [];
    const agent = startAgent(
      h.hosted,
      providers(async (j) => (ran.push(j.id), { ok: true })),
      manualClock(),
    );
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual(jobs.slice(0, 25).map((j) => j.id));
    await agent.pass(); // the rest go to the next pass
    agent.stop();
    expect(ran.length).toBe(30);
    const ends = h.updates.filter((u) => !u.activeOnly);
    expect(ends[0].fields).toMatchObject({ status: "succeeded", progress: 100, phase: null, result: null });
  });

  it("a pass asked for while one runs is dropped", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const h = fakeHosted([
      { id: "a", action: "stills", drive_id: "d1", params: null },
      { id: "b", action: "stills", drive_id: "d1", params: null },
    ]);
    const agent = startAgent(
      h.hosted,
      providers(async () => (await gate, { ok: true })),
      manualClock(),
    );
    await new Promise((r) => setTimeout(r, 0));
    const claimsBefore = h.claims();
    h.insert();
    await agent.pass();
    expect(h.claims()).toBe(claimsBefore);
    release();
    agent.stop();
  });

  it("a failing runner ends the job failed with its sentence, or the default", async () => {
    const h = fakeHosted([
      { id: "a", action: "x", drive_id: "d1", params: null },
      { id: "b", action: "x", drive_id: "d1", params: null },
    ]);
    let n = 0;
    const agent = startAgent(
      h.hosted,
      providers(async () => {
        n += 1;
        if (n === 1) throw new Error("boom");
        throw new Error("");
      }),
      manualClock(),
    );
    await new Promise((r) => setTimeout(r, 0));
    await agent.pass();
    agent.stop();
    const ends = h.updates.filter((u) => !u.activeOnly).map((u) => u.fields.error);
    expect(ends).toEqual(["boom", "The task failed unexpectedly."]);
  });

  it("stop cancels the timers", () => {
    const clock = manualClock();
    const agent = startAgent(
      fakeHosted([]).hosted,
      providers(async () => ({ ok: true })),
      clock,
    );
    agent.stop();
    expect(clock.pending()).toBe(0);
  });

  it.each([
    [[], null],
    [[{ action: "stills" }], null],
    [{ id: "" }, null],
    [null, null],
    [
      [{ id: "j", action: "print_labels", drive_id: "d", params: { format: "x" } }, { id: "k" }],
      { id: "j", action: "print_labels", drive_id: "d", params: { format: "x" } },
    ],
  ])("claim answer %j", (answer, job) => expect(claimedJob(answer)).toEqual(job));

  it.each([
    [142.6, 100],
    [-3, 0],
    [37.5, 38],
    [Number.NaN, 0],
  ])("progress %d → %d", (p, want) => expect(clampProgress(p)).toBe(want));

  it("sends the printer list only once it is known, an empty one included", () => {
    const base = { agentId: "a", hostName: null, appVersion: null, mounted: [] };
    expect(heartbeatArgs({ ...base, printers: null })).not.toHaveProperty("p_label_printers");
    expect(heartbeatArgs({ ...base, printers: [] })).toHaveProperty("p_label_printers", []);
  });
});
