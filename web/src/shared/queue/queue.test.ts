// The queue client against a stand-in of the six queue commands that keeps the index as the
// native side does (a push of an existing id moves it to the end).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  adoptQueuedRows,
  dropQueuedRow,
  latestQueuedRow,
  listQueuedScans,
  loadQueuedRow,
  markQueuedAttempt,
  queueScanRow,
  queuedSpaceMapSnapshot,
  setQueueInvoke,
  type QueuedMeta,
} from "./index";

function fakeNative() {
  let index: QueuedMeta[] = [];
  const rows = new Map<string, string>();
  const calls: [string, any][] = [];
  let failing = false;
  const restore = setQueueInvoke(async <T>(cmd: string, a: any = {}): Promise<T> => {
    calls.push([cmd, a]);
    if (failing) throw "No such file or directory (os error 2)";
    switch (cmd) {
      case "queue_push":
        rows.set(a.id, a.rowJson);
        index = index.filter((m) => m.id !== a.id);
        index.push({ id: a.id, driveId: a.driveId, scannedAt: a.scannedAt, attempts: 0, blocked: false, lastError: null, uid: a.uid });
        return null as T;
      case "queue_list":
        return index.map((m) => ({ ...m })) as T;
      case "queue_get":
        if (!rows.has(a.id)) throw "No such file or directory (os error 2)";
        return rows.get(a.id) as T;
      case "queue_mark_attempt":
      case "queue_delete":
      case "queue_adopt_owner":
        return null as T;
    }
    throw `Command ${cmd} not found`;
  });
  return {
    calls,
    rows,
    setIndex: (i: any[]) => (index = i),
    fail: (f: boolean) => (failing = f),
    restore,
  };
}

const storage = new Map<string, string>();
(globalThis as any).localStorage = {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => void storage.set(k, v),
  removeItem: (k: string) => void storage.delete(k),
};

describe("the offline queue client", () => {
  let n: ReturnType<typeof fakeNative>;
  beforeEach(() => {
    storage.clear();
    n = fakeNative();
  });
  afterEach(() => n.restore());

  it("queues a row with a fresh id, its drive, its time and the cache owner", async () => {
    storage.set("fc.cacheOwner", "user-1");
    const row = { id: "scan-1", drive_id: 42, scanned_at: "2024-05-01T10:00:00.000Z", file_count: 3 };
    await queueScanRow(row);
    await queueScanRow({ file_count: 1 });
    const [first, second] = n.calls.map((c) => c[1]);
    expect(first).toMatchObject({ driveId: "42", scannedAt: "2024-05-01T10:00:00.000Z", rowJson: JSON.stringify(row), uid: "user-1" });
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second).toMatchObject({ driveId: "", scannedAt: "" });
    expect(second.id).not.toBe(first.id);
    n.fail(true);
    await expect(queueScanRow(row)).rejects.toBe("No such file or directory (os error 2)");
  });

  it("lists the owner's rows and the ownerless ones, with defaults", async () => {
    n.setIndex([
      { id: "a", driveId: "d", scannedAt: "1", uid: "user-1" },
      { id: "b", driveId: "d", scannedAt: "2", uid: "user-2", attempts: 5, blocked: true, lastError: "x" },
      { id: "c", driveId: "d", scannedAt: "3", uid: null },
      { id: "e", driveId: "d", scannedAt: "4", uid: "" },
    ]);
    expect((await listQueuedScans()).map((m) => m.id)).toEqual(["a", "b", "c", "e"]); // no owner recorded
    storage.set("fc.cacheOwner", "user-1");
    const mine = await listQueuedScans();
    expect(mine.map((m) => m.id)).toEqual(["a", "c", "e"]);
    expect(mine[0]).toEqual({ id: "a", driveId: "d", scannedAt: "1", attempts: 0, blocked: false, lastError: null, uid: "user-1" });
    n.fail(true);
    expect(await listQueuedScans()).toEqual([]);
  });

  it("loads rows, null for anything it cannot read, and finds a drive's newest", async () => {
    n.setIndex([
      { id: "old", driveId: "d1", scannedAt: "2024-05-01T10:00:00Z" },
      { id: "new", driveId: "d1", scannedAt: "2024-05-03T10:00:00Z" },
      { id: "mid", driveId: "d1", scannedAt: "2024-05-02T10:00:00Z" },
      { id: "other", driveId: "d2", scannedAt: "2024-06-01T10:00:00Z" },
      { id: "bad", driveId: "d3", scannedAt: "x" },
    ]);
    n.rows.set(
      "new",
      JSON.stringify({ drive_id: "d1", scanned_at: "2024-05-03T10:00:00Z", file_tree: { name: "r" }, file_count: 7, total_bytes: 99 }),
    );
    n.rows.set("bad", "{not json");
    expect(await loadQueuedRow("new")).toMatchObject({ file_count: 7 });
    expect(await loadQueuedRow("bad")).toBeNull();
    expect(await loadQueuedRow("gone")).toBeNull();
    expect(await latestQueuedRow("d1")).toMatchObject({ scanned_at: "2024-05-03T10:00:00Z" });
    expect(await latestQueuedRow("nope")).toBeNull();
    expect(await queuedSpaceMapSnapshot("d1")).toEqual({
      tree: { name: "r" },
      fileCount: 7,
      totalBytes: 99,
      scannedAt: "2024-05-03T10:00:00Z",
      queued: true,
    });
    n.rows.set("new", JSON.stringify({ tree_storage_path: "u/x.json" }));
    const snap = await queuedSpaceMapSnapshot("d1", async (row) => ({ from: row.tree_storage_path }));
    expect(snap).toEqual({ tree: { from: "u/x.json" }, fileCount: 0, totalBytes: 0, scannedAt: null, queued: true });
  });

  it("marks, drops and hands ownerless rows to the previous owner, ignoring failures", async () => {
    await markQueuedAttempt("a", "offline", false);
    await dropQueuedRow("a");
    await adoptQueuedRows(null);
    await adoptQueuedRows("user-1");
    expect(n.calls).toEqual([
      ["queue_mark_attempt", { id: "a", error: "offline", blocked: false }],
      ["queue_delete", { id: "a" }],
      ["queue_adopt_owner", { uid: "user-1" }],
    ]);
    n.fail(true);
    await expect(markQueuedAttempt("a", null, true)).resolves.toBeUndefined();
    await expect(dropQueuedRow("a")).resolves.toBeUndefined();
    await expect(adoptQueuedRows("u")).resolves.toBeUndefined();
  });
});
