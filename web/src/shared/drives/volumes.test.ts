import { describe, expect, it, vi } from "vitest";

// The shell's call layer as the volume-watch client sees it: answers of watch_volumes, and the
// two native events delivered by hand.
const handlers = new Map<string, (e: { payload: unknown }) => void>();
let answer: () => Promise<string[]> = async () => [];
vi.mock("../shell", () => ({
  invoke: vi.fn((cmd: string) => (cmd === "watch_volumes" ? answer() : Promise.reject(new Error(cmd)))),
  listen: vi.fn(async (event: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(event, h);
    return async () => void handlers.delete(event);
  }),
  errorText: (e: unknown) => String(e),
}));

const { watchVolumes, watchedSince, setVolumeChangeHandler } = await import("./volumes");

describe("volume-watch client", () => {
  it("keeps start times across calls, forgets them on watch-lost and on a failed call", async () => {
    answer = async () => ["/v/A", "/v/B"];
    expect(await watchVolumes(["/v/A", "/v/B", "/v/C"])).toEqual(["/v/A", "/v/B"]);
    const a = watchedSince("/v/A");
    expect(a).not.toBeNull();
    expect(watchedSince("/v/C")).toBeNull();
    answer = async () => ["/v/A"];
    await watchVolumes(["/v/A"]);
    expect([watchedSince("/v/A"), watchedSince("/v/B")]).toEqual([a, null]);

    handlers.get("volume://watch-lost")!({ payload: null });
    expect(watchedSince("/v/A")).toBeNull();
    await watchVolumes(["/v/A"]);
    expect(watchedSince("/v/A")).not.toBeNull();

    answer = async () => {
      throw new Error("gone");
    };
    expect(await watchVolumes(["/v/A"])).toEqual([]);
    expect(watchedSince("/v/A")).toBeNull();
  });

  it("runs calls one after another and hands changes to the one handler", async () => {
    const order: string[] = [];
    let release: () => void = () => {};
    const answers: (() => Promise<string[]>)[] = [
      () =>
        new Promise(
          (r) =>
            (release = () => {
              order.push("first");
              r(["/v/X"]);
            }),
        ),
      async () => {
        order.push("second");
        return [];
      },
    ];
    answer = () => answers.shift()!();
    const first = watchVolumes(["/v/X"]);
    const second = watchVolumes([]);
    await new Promise((r) => setTimeout(r, 20));
    expect(order).toEqual([]);
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(["first", "second"]);
    const seen: string[] = [];
    setVolumeChangeHandler((m) => seen.push(m));
    handlers.get("volume://changed")!({ payload: { mount: "/v/X" } });
    expect(seen).toEqual(["/v/X"]);
  });
});
