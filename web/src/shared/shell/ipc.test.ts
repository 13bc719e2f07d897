import { beforeEach, describe, expect, it } from "vitest";
import { CHANNEL_CLOSED, emit, invoke, listen, resetForTests } from "./ipc";
import { setCarrier, type Carrier } from "./transport";

// A carrier that records what the page sends and lets the test answer as the shell.
function fakeShell() {
  const sent: any[] = [];
  let deliver: (message: string | ArrayBuffer) => void = () => {};
  let close: () => void = () => {};
  const carrier: Carrier = {
    send: (t) => sent.push(JSON.parse(t)),
    onMessage: (h) => (deliver = h),
    onClose: (h) => (close = h),
  };
  return {
    carrier,
    sent,
    push: (m: unknown) => deliver(JSON.stringify(m)),
    pushBinary: (b: ArrayBuffer) => deliver(b),
    close: () => close(),
  };
}

// A binary message as the shell sends a raw-bytes answer: the id (8 bytes, little-endian), then the bytes.
function frame(idLow: number, idHigh: number, bytes: number[]): ArrayBuffer {
  const buf = new ArrayBuffer(8 + bytes.length);
  const v = new DataView(buf);
  v.setUint32(0, idLow, true);
  v.setUint32(4, idHigh, true);
  new Uint8Array(buf, 8).set(bytes);
  return buf;
}

describe("the call layer", () => {
  let shell: ReturnType<typeof fakeShell>;
  beforeEach(() => {
    resetForTests();
    shell = fakeShell();
    setCarrier(shell.carrier);
  });

  it("sends one call per invoke and settles each by its id, in any order", async () => {
    const a = invoke("stat_file", { path: "/Volumes/A" });
    const b = invoke("deep_verify", { path: "/Volumes/B", workers: null, resumeKey: undefined });
    expect(shell.sent).toEqual([
      { id: 1, cmd: "stat_file", args: { path: "/Volumes/A" } },
      { id: 2, cmd: "deep_verify", args: { path: "/Volumes/B", workers: null } },
    ]);
    shell.push({ id: 2, err: "Command deep_verify not found" });
    shell.push({ id: 1, ok: { size: 3 } });
    await expect(a).resolves.toEqual({ size: 3 });
    await expect(b).rejects.toBe("Command deep_verify not found");
  });

  it("sends bytes as one base64 text, whatever view holds them", () => {
    void invoke("write_binary_file", { path: "/x", contents: new Uint8Array([0, 7, 255]) });
    void invoke("print_label", { png: new Uint8Array([9, 0, 7, 255, 1]).subarray(1, 4).buffer.slice(1, 4), copies: 1 });
    void invoke("print_label", { png: new DataView(new Uint8Array([9, 0, 7, 255]).buffer, 1, 3), nested: [{ b: new Uint8Array(0) }] });
    expect(shell.sent[0].args.contents).toBe("AAf/");
    expect(shell.sent[1].args.png).toBe("AAf/");
    expect(shell.sent[2].args).toEqual({ png: "AAf/", nested: [{ b: "" }] });
  });

  it("resolves raw-bytes answers with an ArrayBuffer, from binary messages and the base64 text form", async () => {
    const a = invoke<ArrayBuffer>("tree_cache_read", { key: "a" });
    const b = invoke<ArrayBuffer>("tree_cache_read", { key: "b" });
    const c = invoke<ArrayBuffer>("tree_cache_read", { key: "c" });
    const d = invoke<ArrayBuffer>("tree_cache_read", { key: "d" });
    shell.pushBinary(new ArrayBuffer(4)); // too short to name a call
    shell.pushBinary(frame(1, 1, [9])); // id 2^32 + 1: no such call
    shell.pushBinary(frame(2, 0, []));
    shell.pushBinary(frame(1, 0, [0, 123, 255]));
    shell.push({ id: 3, bytes: btoa(String.fromCharCode(...new TextEncoder().encode('{"ü":1}'))) });
    shell.push({ id: 4, bytes: "!!" });
    const got = await a;
    expect(got).toBeInstanceOf(ArrayBuffer);
    expect(Array.from(new Uint8Array(got))).toEqual([0, 123, 255]);
    expect((await b).byteLength).toBe(0);
    expect(new TextDecoder().decode(await c)).toBe('{"ü":1}');
    await expect(d).rejects.toBe("The answer's bytes were not readable.");
  });

  it("subscribes before resolving and hands events to their own handlers only", async () => {
    const seen: unknown[] = [];
    const sub = listen("agent://scan-started", (e) => seen.push(e.payload));
    expect(shell.sent[0]).toEqual({ id: 2, cmd: "plugin:event|listen", args: { event: "agent://scan-started", handler: 1 } });
    shell.push({ id: 2, ok: 1 });
    const unlisten = await sub;
    shell.push({ event: "agent://scan-started", payload: { driveId: "d" }, ids: [1] });
    shell.push({ event: "agent://scan-started", payload: "not ours", ids: [99] });
    expect(seen).toEqual([{ driveId: "d" }]);
    const done = unlisten();
    expect(shell.sent[1]).toEqual({ id: 3, cmd: "plugin:event|unlisten", args: { event: "agent://scan-started", eventId: 1 } });
    shell.push({ id: 3, ok: null });
    await done;
    shell.push({ event: "agent://scan-started", payload: "late", ids: [1] });
    expect(seen).toHaveLength(1);
  });

  it("emits through the shell's event bus", () => {
    void emit("run://measure");
    expect(shell.sent[0]).toEqual({ id: 1, cmd: "plugin:event|emit", args: { event: "run://measure", payload: null } });
  });

  it("fails outstanding and later calls once the channel is gone", async () => {
    const a = invoke("queue_list");
    shell.close();
    await expect(a).rejects.toBe(CHANNEL_CLOSED);
    await expect(invoke("queue_list")).rejects.toBe(CHANNEL_CLOSED);
  });
});
