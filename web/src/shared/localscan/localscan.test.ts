import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setCarrier } from "../shell/transport";
import { analyseAndSave, answerText, foldedFiles, listScans, loadScan, searchScan, thisMacVolumeKey, volumeUsedBytes } from "./index";

// A handler answers a JSON value, an error, or raw bytes (the UTF-8 of `raw`).
type Handler = (args: Record<string, unknown>) => { ok: unknown } | { err: string } | { raw: string };
let handlers: Record<string, Handler> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let deliver: (message: string | ArrayBuffer) => void = () => {};

// The binary message of a raw-bytes answer: the call id (8 bytes, little-endian), then the bytes.
function rawFrame(id: number, text: string): ArrayBuffer {
  const bytes = new TextEncoder().encode(text);
  const buf = new ArrayBuffer(8 + bytes.length);
  new DataView(buf).setUint32(0, id, true);
  new Uint8Array(buf, 8).set(bytes);
  return buf;
}

beforeAll(() => {
  setCarrier({
    send(text) {
      const { id, cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      const h = handlers[cmd];
      const reply = h ? h(args) : { err: `Command ${cmd} not found` };
      queueMicrotask(() => deliver("raw" in reply ? rawFrame(id, reply.raw) : JSON.stringify({ id, ...reply })));
    },
    onMessage(h) {
      deliver = h;
    },
  });
});

beforeEach(() => {
  handlers = { "plugin:event|listen": () => ({ ok: null }), "plugin:event|unlisten": () => ({ ok: null }) };
  calls.length = 0;
});

describe("local-scan client", () => {
  it("decodes raw-bytes answers as UTF-8, and nothing else", () => {
    const t = '{"tree":null,"ü":1}';
    expect(answerText(new TextEncoder().encode(t).buffer)).toBe(t);
    for (const other of [undefined, t, [123, 125], { bytes: [123, 125], subtype: null }]) expect(answerText(other)).toBe("");
  });

  it("saves with a millisecond id and its ISO stamp, forwarding progress until settled", async () => {
    const seen: number[] = [];
    let listenId = 0;
    handlers["plugin:event|listen"] = (args) => {
      listenId = args.handler as number;
      return { ok: null };
    };
    handlers.analyze_and_save = (args) => {
      deliver(JSON.stringify({ event: "snapshot://progress", payload: { files: 7, phase: "walk" }, ids: [listenId] }));
      return { ok: { id: args.id, scannedAt: args.scannedAt, fileCount: 7, totalBytes: 9 } };
    };
    const row = await analyseAndSave("vol", "/home/u", (p) => seen.push(p.files));
    expect(seen).toEqual([7]);
    const args = calls.find((c) => c.cmd === "analyze_and_save")!.args;
    expect(args.path).toBe("/home/u");
    expect(args.volumeKey).toBe("vol");
    expect(args.id).toMatch(/^\d+$/);
    expect(args.scannedAt).toBe(new Date(Number(args.id)).toISOString());
    expect(row?.fileCount).toBe(7);
    expect(calls.at(-1)!.cmd).toBe("plugin:event|unlisten");

    handlers.analyze_and_save = () => ({ ok: null });
    expect(await analyseAndSave("vol", "/home/u", () => {})).toBeNull();
    handlers.analyze_and_save = () => ({ err: "Not a directory: /x" });
    await expect(analyseAndSave("vol", "/x", () => {})).rejects.toBe("Not a directory: /x");
    expect(calls.at(-1)!.cmd).toBe("plugin:event|unlisten");
  });

  it("loads the newest scan's view with defaults, and null when there is none", async () => {
    handlers.list_local_scans = () => ({ ok: [{ id: "17", scannedAt: "s" }] });
    handlers.load_local_scan = (args) =>
      args.id === "17" ? { raw: '{"tree":{"name":"r","kind":"directory","children":[]},"fileCount":2}' } : { err: "gone" };
    const v = await loadScan("vol");
    expect(v).toEqual({
      tree: { name: "r", kind: "directory", children: [] },
      fileCount: 2,
      totalBytes: 0,
      scannedAt: null,
      queued: false,
      unreadableFolders: 0,
    });
    expect(await loadScan("vol", "99")).toBeNull();
    handlers.list_local_scans = () => ({ ok: [] });
    expect(await loadScan("vol")).toBeNull();
    handlers.list_local_scans = () => ({ err: "no folder" });
    expect(await listScans("vol")).toEqual([]);
    handlers.load_local_scan = () => ({ raw: "not json" });
    await expect(loadScan("vol", "17")).rejects.toThrow();
  });

  it("passes folder listings and searches on, failures included", async () => {
    handlers.local_scan_folder = () => ({ raw: '[{"name":"a","kind":"file","size":1}]' });
    handlers.search_local_scan = (args) => ({ raw: `{"tree":null,"total":0,"bytes":0,"q":"${args.query}"}` });
    expect(await foldedFiles("v", "1", "r/a")).toEqual([{ name: "a", kind: "file", size: 1 }]);
    expect((await searchScan("v", "1", "mov")).total).toBe(0);
    handlers.search_local_scan = () => ({ err: "No such file or directory (os error 2)" });
    await expect(searchScan("v", "1", "x")).rejects.toBe("No such file or directory (os error 2)");
    handlers.volume_used_bytes = () => ({ err: "x" });
    expect(await volumeUsedBytes("/")).toBeNull();
    expect(thisMacVolumeKey(null)).toBe("local");
    expect(thisMacVolumeKey({ name: "This Mac", mount_point: "/home/u", volume_uuid: "U-1" })).toBe("U-1");
  });
});
