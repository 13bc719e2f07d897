// The offline queue's drain against the real stand-in of the hosted service, signed in as its
// seeded user, with the queue commands run by real fc-invoke children on a temporary app folder.
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { hosted, unwrap } from "../hosted";
import { startSignedIn, stopSignedIn, type StandIn } from "../hosted/testing";
import { listQueuedScans, markQueuedAttempt, queueScanRow, setQueueInvoke } from "../queue";
import { setTreeCacheInvoke } from "./treeCache";
import { defaultDrainDeps, flushQueue, resetDrainMemory, type DrainDeps } from "./drain";
import { insertScanRow } from "./save";
import { checkUpdateRequired } from "../update/gate";
import pkg from "../../../package.json";

const ROOT = resolve(__dirname, "../../../..");
const FC_INVOKE = join(ROOT, "build/bin/fc-invoke");
const ready = existsSync(FC_INVOKE);
if (!ready) console.warn(`drain tests skipped: ${FC_INVOKE} is not built (cmake --build build)`);

let dir = "";
let info: StandIn;
let service: SupabaseClient;
let userId = "";
let driveId = "";

function fcInvoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise((res, rej) => {
    execFile(
      FC_INVOKE,
      [cmd, JSON.stringify(args)],
      { env: { ...process.env, XDG_DATA_HOME: join(dir, "data"), HOME: dir } },
      (_e, stdout) => {
        let answer: { ok?: unknown; err?: string };
        try {
          answer = JSON.parse(stdout);
        } catch {
          return rej(new Error(`fc-invoke ${cmd}: no answer`));
        }
        if ("err" in answer) rej(answer.err);
        else res(answer.ok as T);
      },
    );
  });
}
const rowFile = (id: string) => join(dir, "data/co.fennelcrag.agent/snapshot-queue", `${id}.json`);

beforeAll(async () => {
  if (!ready) return;
  dir = mkdtempSync(join(tmpdir(), "fc-drain-"));
  ({ standIn: info, userId } = await startSignedIn());
  service = createClient(info.url, info.serviceKey, { auth: { persistSession: false }, realtime: { transport: WebSocket as never } });
  driveId = unwrap(await hosted().from("hard_drives").insert({ label: "DRAIN", customer_id: userId }).select("id").single()).id;
  setQueueInvoke(fcInvoke);
  setTreeCacheInvoke(fcInvoke);
}, 60_000);

afterAll(async () => {
  await stopSignedIn(info);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

beforeEach(async () => {
  if (!ready) return;
  resetDrainMemory();
  for (const m of await listQueuedScans()) await fcInvoke("queue_delete", { id: m.id });
});

const row = (over: Record<string, unknown> = {}) => ({
  id: randomUUID(),
  drive_id: driveId,
  scanned_at: new Date().toISOString(),
  scanned_by: userId,
  source: "desktop",
  file_count: 1,
  total_bytes: 1,
  verification_status: "indexed",
  mismatch_count: 0,
  file_tree: { name: "DRAIN", kind: "directory", children: [{ name: "a.mov", kind: "file", size: 1, lastModified: 5, checksum: "aa" }] },
  ...over,
});
const entry = async () => (await listQueuedScans())[0];

describe.skipIf(!ready)("offline queue drain", () => {
  it("inserts a queued row once; a duplicate-key answer counts as synced", async () => {
    const r = row();
    await queueScanRow(r);
    expect((await flushQueue()).synced).toBe(1);
    expect(await listQueuedScans()).toEqual([]);
    await queueScanRow(r);
    expect(await flushQueue()).toMatchObject({ synced: 1, blocked: [], permanentFailures: [] });
    expect(await listQueuedScans()).toEqual([]);
  }, 30_000);

  it("the fifth answered failure blocks with one notice; a permanent refusal is reported once", async () => {
    await queueScanRow(row({ scanned_by: randomUUID() }));
    const results = [];
    for (let i = 0; i < 6; i++) results.push(await flushQueue());
    expect(results.map((r) => r.blocked.length)).toEqual([0, 0, 0, 0, 1, 0]);
    expect(results.map((r) => r.permanentFailures.length)).toEqual([1, 0, 0, 0, 0, 0]);
    expect(await entry()).toMatchObject({ attempts: 5, blocked: true });
  }, 60_000);

  it("a network failure counts nothing", async () => {
    await queueScanRow(row());
    const dead = createClient("http://127.0.0.1:9", info.anonKey, {
      auth: { persistSession: false },
      realtime: { transport: WebSocket as never },
    });
    const deps: DrainDeps = { ...defaultDrainDeps, insert: async (r) => unwrap(await dead.from("drive_scans").insert(r)) };
    expect(await flushQueue(deps)).toMatchObject({ synced: 0, blocked: [] });
    expect(await entry()).toMatchObject({ attempts: 0, blocked: false });
    expect(await flushQueue({ ...defaultDrainDeps, online: () => false })).toMatchObject({ synced: 0 });
    expect((await flushQueue()).synced).toBe(1);
  }, 30_000);

  it("a deleted row file drops silently; an unparsable one stays, blocked with its error", async () => {
    const gone = row();
    await queueScanRow(gone);
    const m = await entry();
    rmSync(rowFile(m.id));
    expect(await flushQueue()).toMatchObject({ synced: 0, blocked: [] });
    expect(await listQueuedScans()).toEqual([]);

    await queueScanRow(row());
    const bad = await entry();
    writeFileSync(rowFile(bad.id), "{ half a row");
    const first = await flushQueue();
    expect(first.blocked).toHaveLength(1);
    expect(existsSync(rowFile(bad.id))).toBe(true);
    expect(await entry()).toMatchObject({ id: bad.id, blocked: true });
    expect((await flushQueue()).blocked).toEqual([]);
  }, 30_000);

  it("retries a snapshot_too_large block once per page load, never the front end's own size refusal", async () => {
    await queueScanRow(row({ scanned_by: randomUUID() }));
    const m = await entry();
    const tried = async () => {
      await markQueuedAttempt(m.id, "snapshot_too_large: row over the limit", true);
      const before = (await entry()).attempts;
      await flushQueue();
      return (await entry()).attempts - before;
    };
    expect(await tried()).toBe(1);
    expect(await tried()).toBe(0);
    resetDrainMemory();
    expect(await tried()).toBe(1);

    await fcInvoke("queue_delete", { id: m.id });
    await queueScanRow(row());
    const own = await entry();
    await markQueuedAttempt(own.id, "This snapshot is too large to save (15.1 MB).", true);
    expect((await flushQueue()).synced).toBe(0);
  }, 30_000);

  it("an outdated app drains nothing", async () => {
    await queueScanRow(row());
    unwrap(await service.from("app_settings").update({ value: "999.0.0" }).eq("key", "mac_min_version"));
    const gate = () =>
      checkUpdateRequired({
        readRow: async () => hosted().from("app_settings").select("value").eq("key", "mac_min_version").maybeSingle(),
        appVersion: async () => pkg.version,
      });
    try {
      expect(await gate()).toBe(true);
      expect((await flushQueue()).synced).toBe(0);
      expect(await listQueuedScans()).toHaveLength(1);
    } finally {
      unwrap(await service.from("app_settings").update({ value: "0.0.0" }).eq("key", "mac_min_version"));
    }
    expect(await gate()).toBe(false);
    expect((await flushQueue()).synced).toBe(1);
  }, 30_000);

  it("settles a compare-pending verify against the earlier verify and logs it on custody", async () => {
    const earlier = row({ verification_status: "verified", scanned_at: new Date(Date.now() - 60_000).toISOString() });
    await insertScanRow(earlier);
    await queueScanRow(
      row({
        __fc_compare_pending: true,
        verification_status: "verified",
        unreadable_count: 0,
        problem_files: [],
        file_tree: {
          name: "DRAIN",
          kind: "directory",
          children: [{ name: "a.mov", kind: "file", size: 1, lastModified: 5, checksum: "AB" }],
        },
      }),
    );
    const r = await flushQueue();
    expect(r.settled).toEqual([{ driveId, verification: "mismatch", mismatchCount: 1 }]);
    const saved = unwrap(
      await hosted()
        .from("drive_scans")
        .select("verification_status,problem_files")
        .eq("drive_id", driveId)
        .order("scanned_at", { ascending: false })
        .limit(1),
    );
    expect(saved[0]).toMatchObject({ verification_status: "mismatch", problem_files: [{ path: "a.mov", kind: "corrupt" }] });
    const events = unwrap(await hosted().from("drive_custody_events").select("event_type,description").eq("drive_id", driveId));
    expect(events.some((e: { event_type: string }) => e.event_type === "scan_verified")).toBe(true);
  }, 30_000);
});
