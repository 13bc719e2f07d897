// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  blockedByLabel,
  CHANNEL_KEYS,
  releaseEarlierRunChannel,
  releaseTaskChannel,
  setChannelClock,
  takeTaskChannel,
  taskChannelHolder,
  watchStaleChannel,
} from "./channel";
import { enqueueVerify, listVerifyQueue, moveVerifyItem } from "./verifyQueue";
import { prepareRowForInsert, ROW_LIMIT, saveSnapshot, type SaveDeps, type ScanRow, TREE_INLINE_LIMIT } from "./save";

beforeEach(() => localStorage.clear());

describe("task channel", () => {
  let t = 1_000_000;
  let restore: () => void;
  beforeEach(() => {
    t = 1_000_000;
    restore = setChannelClock(() => t);
  });
  afterEach(() => {
    releaseTaskChannel();
    restore();
  });

  it.each([
    [true, undefined, "Deep Verify"],
    [false, undefined, "A snapshot"],
    [false, "Copying to B", "Copying to B"],
  ])("deep %s, label %j publishes %j", (deep, label, want) => {
    expect(takeTaskChannel("drv", { deep, label })).toBe(true);
    expect(blockedByLabel()).toBe(want);
    expect(takeTaskChannel("other")).toBe(false);
  });

  it.each([
    ["fresh beat", 1_000_000 - 24_000, "drv"],
    ["beat 25 s old", 1_000_000 - 25_001, null],
    ["no beat", 0, null],
    ["beat 25 s ahead (clock set back)", 1_000_000 + 25_001, null],
    ["beat a little ahead", 1_000_000 + 3_000, "drv"],
  ])("another page's channel with a %s", (_n, beat, want) => {
    localStorage.setItem(CHANNEL_KEYS.owner, "drv");
    localStorage.setItem(CHANNEL_KEYS.token, "other-page");
    if (beat) localStorage.setItem(CHANNEL_KEYS.beat, String(beat));
    const freed = vi.fn();
    window.addEventListener("fc:task-channel-free", freed);
    expect(taskChannelHolder()).toBe(want);
    expect(freed).toHaveBeenCalledTimes(want === null ? 1 : 0);
    if (want === null) expect(localStorage.getItem(CHANNEL_KEYS.owner)).toBeNull();
    window.removeEventListener("fc:task-channel-free", freed);
  });

  it("the owner key is written last, so a page that sees it also sees its beat, label and token", () => {
    const real = localStorage.setItem.bind(localStorage);
    const seen: (string | null)[][] = [];
    const spy = vi.spyOn(localStorage, "setItem").mockImplementation((k: string, v: string) => {
      if (k === CHANNEL_KEYS.owner)
        seen.push([CHANNEL_KEYS.beat, CHANNEL_KEYS.label, CHANNEL_KEYS.token].map((x) => localStorage.getItem(x)));
      real(k, v);
    });
    try {
      expect(takeTaskChannel("drv", { label: "Snapshot" })).toBe(true);
    } finally {
      spy.mockRestore();
    }
    expect(seen).toHaveLength(1);
    expect(seen[0]).toEqual([String(t), "Snapshot", expect.any(String)]);
  });

  // A run of the agent killed mid-task leaves its channel behind, beating or not: the next run
  // releases it when its background page starts, and keeps a channel taken since.
  it.each([
    ["taken by an earlier run, beat fresh", (1_000_000 - 2_000).toString(36) + "-aaaaaaaa", true],
    ["taken by an earlier run, malformed token", "zz", true],
    ["taken since this run began", (1_000_000 + 10).toString(36) + "-aaaaaaaa", false],
  ])("a channel %s", (_n, tokenText, released) => {
    localStorage.setItem(CHANNEL_KEYS.owner, "drv");
    localStorage.setItem(CHANNEL_KEYS.token, tokenText as string);
    localStorage.setItem(CHANNEL_KEYS.beat, String(t));
    expect(releaseEarlierRunChannel(1_000_000)).toBe(released);
    expect(localStorage.getItem(CHANNEL_KEYS.owner)).toBe(released ? null : "drv");
  });

  it("an abandoned channel is cleared within 25 s of its last beat without anyone asking", () => {
    vi.useFakeTimers();
    try {
      localStorage.setItem(CHANNEL_KEYS.owner, "drv");
      localStorage.setItem(CHANNEL_KEYS.token, "other-page");
      localStorage.setItem(CHANNEL_KEYS.beat, String(t));
      const freed = vi.fn();
      window.addEventListener("fc:task-channel-free", freed);
      const stop = watchStaleChannel();
      for (let i = 0; i < 6; i++) {
        t += 5_000;
        vi.advanceTimersByTime(5_000);
      }
      stop();
      window.removeEventListener("fc:task-channel-free", freed);
      expect(freed).toHaveBeenCalledTimes(1);
      expect(localStorage.getItem(CHANNEL_KEYS.owner)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a reader with no label sees Another task; the holder keeps its own channel whatever the beat", () => {
    localStorage.setItem(CHANNEL_KEYS.owner, "x");
    localStorage.setItem(CHANNEL_KEYS.beat, String(t));
    expect(blockedByLabel()).toBe("Another task");
    localStorage.clear();
    takeTaskChannel("mine");
    t += 60_000;
    expect(taskChannelHolder()).toBe("mine");
  });
});

describe("verification queue", () => {
  it("re-enqueueing raises to now, never lowers, and resets the attempts", () => {
    const a = enqueueVerify({ driveId: "d", driveLabel: "D", kind: "deep" }, new Date(1000));
    expect(a.when).toBe("overnight");
    const items = JSON.parse(localStorage.getItem("fc_verify_queue")!);
    items[0].attempts = 3;
    items[0].lastSkip = "failed";
    localStorage.setItem("fc_verify_queue", JSON.stringify(items));
    expect(enqueueVerify({ driveId: "d", driveLabel: "D", kind: "deep", when: "now" })).toMatchObject({
      when: "now",
      attempts: 0,
      id: a.id,
    });
    expect(enqueueVerify({ driveId: "d", driveLabel: "D", kind: "deep", when: "overnight" }).when).toBe("now");
    expect(listVerifyQueue()).toHaveLength(1);
    expect(listVerifyQueue()[0].lastSkip).toBeUndefined();
  });

  it("orders now before overnight and moves only within a group", () => {
    enqueueVerify({ driveId: "1", driveLabel: "1", kind: "deep" }, new Date(1));
    enqueueVerify({ driveId: "2", driveLabel: "2", kind: "deep" }, new Date(2));
    const now = enqueueVerify({ driveId: "3", driveLabel: "3", kind: "snapshot", when: "now" }, new Date(3));
    expect(listVerifyQueue().map((i) => i.driveId)).toEqual(["3", "1", "2"]);
    const [, one, two] = listVerifyQueue();
    moveVerifyItem(two.id, one.id);
    expect(listVerifyQueue().map((i) => i.driveId)).toEqual(["3", "2", "1"]);
    moveVerifyItem(one.id, now.id);
    expect(listVerifyQueue().map((i) => i.driveId)).toEqual(["3", "2", "1"]);
    localStorage.setItem("fc_verify_queue", "{not json");
    expect(listVerifyQueue()).toEqual([]);
  });
});

// A tree whose JSON text is exactly `bytes` long.
function treeOf(bytes: number): Record<string, unknown> {
  const base = JSON.stringify({ name: "", kind: "directory", children: [] }).length;
  return { name: "x".repeat(bytes - base), kind: "directory", children: [] };
}

describe("off-loading", () => {
  it.each([
    ["exactly 8,388,608 bytes stay inline", TREE_INLINE_LIMIT, false],
    ["one byte more moves to storage", TREE_INLINE_LIMIT + 1, true],
  ])("%s", async (_n, size, offloaded) => {
    const uploads: string[] = [];
    const row: ScanRow = { id: "s1", drive_id: "d1", file_tree: treeOf(size) };
    expect(JSON.stringify(row.file_tree).length).toBe(size);
    await prepareRowForInsert(row, { upload: async (p) => void uploads.push(p) });
    expect(uploads).toEqual(offloaded ? ["d1/s1.json.gz"] : []);
    expect(row.tree_storage_path ?? null).toBe(offloaded ? "d1/s1.json.gz" : null);
    expect(row.file_tree === null).toBe(offloaded);
  });

  it("refuses a row above 15 MiB and names failed uploads", async () => {
    const big: ScanRow = { id: "s", drive_id: "d", file_tree: null, notes: "y".repeat(ROW_LIMIT) };
    await expect(prepareRowForInsert(big, { upload: async () => undefined })).rejects.toThrow(
      /^This snapshot is too large to save \(15\.0 MB\)\.$/,
    );
    const row: ScanRow = { id: "s", drive_id: "d", file_tree: treeOf(TREE_INLINE_LIMIT + 1) };
    await expect(
      prepareRowForInsert(row, {
        upload: async () => {
          throw new Error("disk full");
        },
      }),
    ).rejects.toThrow("Couldn't upload this drive's file list (8.0 MB): disk full");
    await expect(prepareRowForInsert({ drive_id: "d", file_tree: treeOf(TREE_INLINE_LIMIT + 1) })).rejects.toThrow(
      "Cannot offload a file list without a drive and scan id.",
    );
  });

  const saveDeps = (over: Partial<SaveDeps>, pushed: ScanRow[]): SaveDeps => ({
    hostName: async () => "mac",
    cacheWrite: async () => undefined,
    queuePush: async (r) => void pushed.push(r),
    belowMinimum: async () => false,
    prepare: async (r) => prepareRowForInsert(r, { upload: async () => undefined }),
    insert: async () => "new-id",
    custody: async () => undefined,
    backfill: async () => undefined,
    now: () => new Date(0),
    readings: { read: async () => null, write: async () => undefined },
    ...over,
  });
  const input = (over: object = {}) => ({
    record: { id: "d" },
    drive: { free_bytes: 5 },
    driveId: "d",
    userId: "u",
    teamId: null,
    comparePending: false,
    result: { tree: { name: "R", kind: "directory" as const, children: [] }, fileCount: 0 },
    verification: "indexed" as const,
    mismatchCount: 0,
    ...over,
  });

  it.each([
    [
      "a row over 15 MiB is queued",
      { verification: "mismatch", mismatchCount: 1, problemFiles: [{ path: "z".repeat(ROW_LIMIT), kind: "corrupt" }] },
      {},
      true,
      false,
    ],
    ["a pending compare is queued with its marker", { comparePending: true, verification: "verified" }, {}, true, true],
    ["below the minimum version is queued", {}, { belowMinimum: async () => true }, true, false],
    [
      "an insert error is queued",
      {},
      {
        insert: async () => {
          throw new Error("offline");
        },
      },
      true,
      false,
    ],
    ["inserted", {}, {}, false, false],
  ])("%s", async (_n, over, depsOver, queued, marker) => {
    const pushed: ScanRow[] = [];
    const r = await saveSnapshot(input(over) as never, saveDeps(depsOver as Partial<SaveDeps>, pushed));
    expect(r.queued).toBe(queued);
    expect(r.scanId).toBe(queued ? null : "new-id");
    expect(pushed.length).toBe(queued ? 1 : 0);
    if (queued) expect(pushed[0].__fc_compare_pending === true).toBe(marker);
  });

  describe("checksums learned from copies", () => {
    const at = 1_000_000; // the readings' time, within 720 hours of the save
    const file = (name: string, o: object = {}) => ({ name, kind: "file" as const, size: 10, lastModified: 5_000, ...o });
    const tree = () => ({
      name: "R",
      kind: "directory" as const,
      children: [
        {
          name: "A",
          kind: "directory" as const,
          children: [
            file("new.mov"),
            file("same.mov", { checksum: "00000000000000aa", algo: "xxhash64" }),
            file("other.mov", { checksum: "00000000000000bb" }),
            file("moved.mov", { size: 11 }),
            file("cloud.mov", { dataless: true }),
          ],
        },
      ],
    });
    const readings = JSON.stringify({
      v: 2,
      files: [
        ["A/new.mov", 10, "00000000000000AA", at, 5_000],
        ["A/same.mov", 10, "00000000000000aa", at, 5_000],
        ["A/other.mov", 10, "00000000000000cc", at, 5_000],
        ["A/moved.mov", 10, "00000000000000dd", at, 5_000],
        ["A/cloud.mov", 10, "00000000000000ee", at, 5_000],
        ["B/gone.mov", 10, "00000000000000ff", at, 5_000],
      ],
    });

    it.each([
      ["an inserted scan takes them and drops those it used", {}, {}, true],
      [
        "a queued scan does too",
        {},
        {
          insert: async () => {
            throw new Error("offline");
          },
        },
        true,
      ],
      ["a verified scan takes none", { verification: "verified" }, {}, false],
    ])("%s", async (_n, over, depsOver, taken) => {
      let stored: string | null = readings;
      const t = tree();
      await saveSnapshot(
        input({ result: { tree: t, fileCount: 5 }, ...over }) as never,
        saveDeps(
          {
            now: () => new Date(at + 1000),
            readings: { read: async () => stored, write: async (_d, text) => void (stored = text) },
            ...depsOver,
          },
          [],
        ),
      );
      const sums = Object.fromEntries(t.children[0].children.map((f) => [f.name, (f as { checksum?: string }).checksum ?? null]));
      expect(sums).toEqual({
        "new.mov": taken ? "00000000000000aa" : null,
        "same.mov": "00000000000000aa",
        "other.mov": "00000000000000bb",
        "moved.mov": null,
        "cloud.mov": null,
      });
      const left = (JSON.parse(stored ?? '{"files":[]}').files as string[][]).map((r) => r[0]);
      expect(left).toEqual(
        taken ? ["A/other.mov", "A/moved.mov", "A/cloud.mov", "B/gone.mov"] : JSON.parse(readings).files.map((r: string[]) => r[0]),
      );
    });

    it("are kept when neither the insert nor the queue took the scan", async () => {
      let writes = 0;
      const deps = saveDeps(
        {
          insert: async () => {
            throw new Error("refused");
          },
          queuePush: async () => {
            throw new Error("no disk");
          },
          now: () => new Date(at + 1000),
          readings: { read: async () => readings, write: async () => void writes++ },
        },
        [],
      );
      await expect(saveSnapshot(input({ result: { tree: tree(), fileCount: 5 } }) as never, deps)).rejects.toThrow("refused");
      expect(writes).toBe(0);
    });
  });

  it("an insert error whose queue push fails too is raised", async () => {
    const deps = saveDeps(
      {
        insert: async () => {
          throw new Error("refused");
        },
        queuePush: async () => {
          throw new Error("no disk");
        },
      },
      [],
    );
    await expect(saveSnapshot(input() as never, deps)).rejects.toThrow("refused");
  });
});
