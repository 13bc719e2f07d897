import { beforeEach, describe, expect, it, vi } from "vitest";

// The agent as the compare service and the volume watch see it: a volume that is watched, a
// tree read of it on request, and the change notices delivered by hand. No stored snapshot.
const handlers = new Map<string, (e: { payload: unknown }) => void>();
let reads = 0;
const shell = {
  invoke: vi.fn(async (cmd: string, args?: { paths?: string[] }) => {
    if (cmd === "watch_volumes") return args?.paths ?? [];
    if (cmd === "read_tree_now") {
      reads++;
      return { tree: { name: "CARD", type: "folder", children: [] } };
    }
    if (cmd === "tree_cache_read") return null;
    throw new Error(cmd);
  }),
  listen: vi.fn(async (event: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(event, h);
    return async () => void handlers.delete(event);
  }),
  errorText: (e: unknown) => String(e),
};
vi.mock("../shell", () => shell);
vi.mock("../shell/ipc", () => shell);
vi.mock("../hosted", () => {
  const fail = () => {
    throw new Error("offline");
  };
  return { hosted: fail, rpc: fail, unwrap: fail, toHostedError: (e: unknown) => e, downloadObject: fail };
});

const { readSide } = await import("./service");
const { watchVolumes } = await import("../drives/volumes");

describe("live reads of a watched volume", () => {
  beforeEach(() => {
    reads = 0;
  });

  // Each notice is heard with no view open that compares: the read must still be dropped.
  it.each([
    ["the volume itself", "/v/CARD1", "/v/CARD1", 2],
    ["a folder inside it", "/v/CARD2", "/v/CARD2/Many", 2],
    ["another volume", "/v/CARD3", "/v/OTHER", 1],
    ["a volume whose name starts the same", "/v/CARD4", "/v/CARD44", 1],
  ])("a change notice for %s", async (_, mount, changed, expected) => {
    await watchVolumes([mount]);
    await readSide("d1", mount);
    await readSide("d1", mount);
    expect(reads).toBe(1);
    handlers.get("volume://changed")!({ payload: { mount: changed } });
    await readSide("d1", mount);
    expect(reads).toBe(expected);
  });
});
