import { describe, expect, it } from "vitest";
import { readBinaryFile } from "./files";
import { isOnAVolume } from "./volumes";

describe("readBinaryFile", () => {
  it("resolves the raw bytes the agent answers as an ArrayBuffer", async () => {
    const bytes = new Uint8Array([0, 37, 255]);
    const calls: unknown[] = [];
    const call = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      return bytes.buffer as T;
    };
    const got = await readBinaryFile("/media/jane/C/cat.fcl", call);
    expect(got).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(got)]).toEqual([0, 37, 255]);
    expect(calls).toEqual([["read_binary_file", { path: "/media/jane/C/cat.fcl" }]]);
    await expect(readBinaryFile("/x", async <T>() => [1, 2] as T)).rejects.toThrow("did not answer bytes");
  });
});

describe("isOnAVolume", () => {
  it.each([
    ["/media/jane/CARD/a.mhl", "/media/jane", true],
    ["/media/jane/CARD", "/media/jane/", true],
    ["/media/jane", "/media/jane", false],
    ["/media/jane/", "/media/jane", false],
    ["/media/janet/CARD/a.mhl", "/media/jane", false],
    ["/Volumes/CARD/a.mhl", "/media/jane", false],
    ["/media/jane/../etc/x", "/media/jane", false],
  ])("%s under %s: %s", (path, root, want) => {
    expect(isOnAVolume(path, root)).toBe(want);
  });
});
