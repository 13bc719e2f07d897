import { describe, expect, it } from "vitest";
import type { NotificationRequest } from "../frame/notifier";
import type { ManifestItem } from "./discover";
import { runManifestItem, verifyConnectedDrive, NO_VERIFIABLE, STOPPED_NOTHING_RECORDED, type ManifestItemDeps } from "./driveRun";
import type { ParsedMhl } from "./parse";
import type { ManifestRunResult, MhlVerifyReport } from "./verify";

const parsed = (xxh: boolean): ParsedMhl => ({
  tool: null,
  username: null,
  hostname: null,
  startDate: null,
  finishDate: null,
  process: null,
  entries: [{ path: "a", size: 1, xxhash64: xxh ? "0123456789abcdef" : null, md5: xxh ? null : "x", sha1: null }],
  primaryHash: xxh ? "xxhash64" : "md5",
});
const manifest = (path: string, xxh = true): ManifestItem => ({
  path,
  parsed: parsed(xxh),
  parseError: null,
  generations: 1,
  chainStatus: null,
  checked: true,
});
const rep = (bad = 0): MhlVerifyReport => ({
  total: 1,
  ok: 1 - bad,
  mismatch: bad,
  missing: 0,
  unreadable: 0,
  placeholder: 0,
  problems: [],
  cancelled: false,
});

function fake(o: { found?: ManifestItem[] | Error; run?: Partial<ManifestRunResult>; busy?: boolean; recordFails?: boolean } = {}) {
  const log: string[] = [];
  const notes: NotificationRequest[] = [];
  let held = false;
  const deps: ManifestItemDeps = {
    takeChannel: (_k, opts) => {
      if (o.busy || held) return false;
      log.push("take:" + opts.label);
      return (held = true);
    },
    releaseChannel: () => void ((held = false), log.push("release")),
    discover: async () => {
      if (o.found instanceof Error) throw o.found;
      return o.found ?? [manifest("/v/A.mhl"), manifest("/v/B.mhl")];
    },
    verify: async (v) => {
      log.push(`verify:${v.items.length}:${v.shouldContinue ? "paused-check" : "no-check"}`);
      return { results: { "/v/A.mhl": rep(), "/v/B.mhl": rep() }, cancelled: false, paused: false, ...o.run };
    },
    record: async (r) => {
      if (o.recordFails) throw new Error("refused");
      log.push("record:" + r.items.map((i) => i.path + (i.report ? "+" : "")).join(","));
      return r.items.length;
    },
    custodyChanged: () => void log.push("custody-changed"),
    remove: (id) => void log.push("remove:" + id),
    notify: (n) => void notes.push(n),
    nightHolds: () => true,
    log: () => void log.push("logged"),
  };
  return { deps, log, notes, held: () => held };
}
const night = { id: "q", driveId: "d", driveLabel: "CARD", when: "overnight" as const };
const now = { ...night, when: "now" as const };
const drive = { mountPoint: "/v", solidState: false };

describe("queued manifest items", () => {
  it("an overnight run verifies with the night check, records, removes the item and says so", async () => {
    const f = fake();
    expect(await runManifestItem(night, drive, f.deps)).toBe("handled");
    expect(f.log).toEqual([
      "take:Overnight manifest verification",
      "verify:2:paused-check",
      "record:/v/A.mhl+,/v/B.mhl+",
      "custody-changed",
      "remove:q",
      "release",
    ]);
    expect(f.notes).toEqual([
      {
        level: "important",
        tone: "success",
        title: "Verified overnight",
        body: "CARD: 2 manifests intact.",
        toast: "CARD: 2 manifests intact.",
      },
    ]);
  });

  it("a now run has no night check; problems are counted", async () => {
    const f = fake({ run: { results: { "/v/A.mhl": rep(1), "/v/B.mhl": rep() } } });
    await runManifestItem(now, drive, f.deps);
    expect(f.log[1]).toBe("verify:2:no-check");
    expect(f.notes[0]).toMatchObject({
      tone: "warning",
      title: "Verification found problems",
      toast: "CARD: 1 of 2 manifests have problems.",
    });
  });

  it("a paused run records what it verified and stays queued", async () => {
    const f = fake({ run: { results: { "/v/A.mhl": rep() }, paused: true } });
    expect(await runManifestItem(night, drive, f.deps)).toBe("handled");
    expect(f.log).toEqual([
      "take:Overnight manifest verification",
      "verify:2:paused-check",
      "record:/v/A.mhl+",
      "custody-changed",
      "release",
    ]);
    expect(f.notes).toEqual([]);
  });

  it.each([
    ["stopped overnight", night, { run: { cancelled: true, results: {} } }, ["release"], "handled"],
    ["stopped now", now, { run: { cancelled: true, results: {} } }, ["remove:q", "release"], "handled"],
    ["discovery failed", night, { found: new Error("gone") }, ["logged", "release"], "failed"],
    ["nothing checkable", now, { found: [manifest("/v/m.mhl", false)] }, ["remove:q", "release"], "handled"],
  ] as const)("%s: the channel is released", async (_, item, o, tail, answer) => {
    const f = fake(o as never);
    expect(await runManifestItem(item, drive, f.deps)).toBe(answer);
    expect(f.log.slice(-tail.length).filter((l) => !l.startsWith("verify"))).toEqual(tail);
    expect(f.held()).toBe(false);
  });

  it("a refused record leaves the channel free and the item queued; a busy channel runs nothing", async () => {
    const f = fake({ recordFails: true });
    await expect(runManifestItem(night, drive, f.deps)).rejects.toThrow("refused");
    expect(f.held()).toBe(false);
    expect(f.log).not.toContain("remove:q");
    const b = fake({ busy: true });
    expect(await runManifestItem(night, drive, b.deps)).toBe("refused");
    expect(b.log).toEqual([]);
  });
});

describe("the connected-drives Verify", () => {
  const d = { driveId: "d", driveLabel: "CARD", mountPoint: "/v", solidState: true };
  it("queues a now item while the lock is busy", async () => {
    const f = fake({ busy: true });
    let queued = 0;
    expect(await verifyConnectedDrive(d, { ...f.deps, queueNow: () => void (queued += 1) })).toEqual({ queued: true });
    expect(queued).toBe(1);
  });
  it.each([
    ["verified", {}, null, true],
    ["nothing checkable", { found: [manifest("/v/m.mhl", false)] }, NO_VERIFIABLE, false],
    ["stopped", { run: { cancelled: true, results: {} } }, STOPPED_NOTHING_RECORDED, false],
  ] as const)("%s", async (_, o, message, recorded) => {
    const f = fake(o as never);
    expect(await verifyConnectedDrive(d, { ...f.deps, queueNow: () => {} })).toEqual({ queued: false, message });
    expect(f.log.includes("custody-changed")).toBe(recorded);
    expect(f.held()).toBe(false);
  });
});
