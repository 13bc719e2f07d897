// "Regenerate all clips": a capture that replaces the earlier ones, against the native side's answers.
import { describe, expect, it, vi } from "vitest";
import type { CaptureIndex } from "../stills/store";

const shell = vi.hoisted(() => ({ calls: [] as { cmd: string; args?: Record<string, unknown> }[], captures: [] as unknown[] }));
vi.mock("../shell", () => ({
  invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    shell.calls.push({ cmd, args });
    if (cmd === "list_drive_captures") return shell.captures;
    if (cmd === "generate_thumbnails") return (args!.clips as unknown[]).map(() => ({ error: null }));
    if (cmd === "prune_drive_captures") return 1;
    return null;
  }),
  listen: vi.fn(async () => async () => {}),
  errorText: (e: unknown) => String(e),
}));
import { snapshotCapture } from "./runner";

describe("regenerating every clip", () => {
  it("sends each clip's hand-picked poster position with the batch before the old captures are pruned", async () => {
    const earlier: CaptureIndex = { driveId: "d", captureId: "old", capturedAt: "2026-01-01T00:00:00Z",
      clips: [{ path: "CARD/A/a.mov", key: "k", frames: 1, posterFraction: 0.25 }] } as never;
    shell.captures = [earlier];
    const tree = { name: "CARD", kind: "directory", children: [{ name: "A", kind: "directory", children: [
      { name: "a.mov", kind: "file", size: 10 }, { name: "b.mov", kind: "file", size: 10 }] }] };
    const r = await snapshotCapture({ driveId: "d", mount: "/media/CARD", tree: tree as never, scanId: "s", solidState: true,
      options: { enabled: true, framesPerClip: 1, replace: true } as never });
    const batch = shell.calls.find((c) => c.cmd === "generate_thumbnails")!.args!;
    const posters = Object.fromEntries((batch.clips as { treePath: string; posterFraction?: number }[]).map((c) => [c.treePath, c.posterFraction ?? null]));
    expect(posters).toEqual({ "CARD/A/a.mov": 0.25, "CARD/A/b.mov": null });
    expect((batch.persist as { replace: boolean }).replace).toBe(true);
    const order = shell.calls.map((c) => c.cmd);
    expect(order.indexOf("prune_drive_captures")).toBeGreaterThan(order.indexOf("generate_thumbnails"));
    expect(r.recapturedPaths).toEqual(["CARD/A/a.mov", "CARD/A/b.mov"]);
  });
});
