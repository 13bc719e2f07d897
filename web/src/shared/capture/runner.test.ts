// The capture runner against the native side's answers: "Regenerate all clips", and the contact
// sheet's clips decoded afresh.
import { describe, expect, it, vi } from "vitest";
import type { CaptureIndex } from "../stills/store";

const shell = vi.hoisted(() => ({ calls: [] as { cmd: string; args?: Record<string, unknown> }[], captures: [] as unknown[] }));
vi.mock("../shell", () => ({
  invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    shell.calls.push({ cmd, args });
    if (cmd === "list_drive_captures") return shell.captures;
    if (cmd === "generate_thumbnails") return (args!.clips as unknown[]).map(() => ({ error: null, frames: ["F"] }));
    if (cmd === "read_thumb_slate") return "SLATE:" + String(args!.key);
    if (cmd === "probe_clip_meta") return [];
    if (cmd === "prune_drive_captures") return 1;
    return null;
  }),
  listen: vi.fn(async () => async () => {}),
  errorText: (e: unknown) => String(e),
}));
import { contactSheetCapture, snapshotCapture } from "./runner";

const tree = {
  name: "CARD",
  kind: "directory",
  children: [
    {
      name: "A",
      kind: "directory",
      children: [
        { name: "a.mov", kind: "file", size: 10 },
        { name: "b.mov", kind: "file", size: 10 },
      ],
    },
  ],
};

describe("regenerating every clip", () => {
  it("sends each clip's hand-picked poster position with the batch before the old captures are pruned", async () => {
    const earlier: CaptureIndex = {
      driveId: "d",
      captureId: "old",
      capturedAt: "2026-01-01T00:00:00Z",
      clips: [{ path: "CARD/A/a.mov", key: "k", frames: 1, posterFraction: 0.25 }],
    } as never;
    shell.captures = [earlier];
    const r = await snapshotCapture({
      driveId: "d",
      mount: "/media/CARD",
      tree: tree as never,
      scanId: "s",
      solidState: true,
      options: { enabled: true, framesPerClip: 1, replace: true } as never,
    });
    const batch = shell.calls.find((c) => c.cmd === "generate_thumbnails")!.args!;
    const posters = Object.fromEntries(
      (batch.clips as { treePath: string; posterFraction?: number }[]).map((c) => [c.treePath, c.posterFraction ?? null]),
    );
    expect(posters).toEqual({ "CARD/A/a.mov": 0.25, "CARD/A/b.mov": null });
    expect((batch.persist as { replace: boolean }).replace).toBe(true);
    const order = shell.calls.map((c) => c.cmd);
    expect(order.indexOf("prune_drive_captures")).toBeGreaterThan(order.indexOf("generate_thumbnails"));
    expect(r.recapturedPaths).toEqual(["CARD/A/a.mov", "CARD/A/b.mov"]);
  });
});

describe("the contact sheet's clips decoded afresh", () => {
  it("take the first listed capture's slate crops and the poster positions the captures hold", async () => {
    shell.calls = [];
    shell.captures = [
      {
        driveId: "d",
        captureId: "first",
        clips: [
          { path: "CARD/A/a.mov", key: "ka", frames: 1, slate: true },
          { path: "CARD/A/b.mov", key: "kb", frames: 1 },
        ],
      },
      { driveId: "d", captureId: "older", clips: [{ path: "CARD/A/b.mov", key: "kb2", frames: 1, posterFraction: 0.4, slate: true }] },
    ];
    const r = await contactSheetCapture({
      driveId: "d",
      mount: "/media/CARD",
      tree: tree as never,
      reportId: "R1",
      solidState: true,
      options: { enabled: true, framesPerClip: 1 } as never,
    });
    const clips = Object.fromEntries(
      r.sheetData!.folders.flatMap((f) => f.clips).map((c) => [c.name, { slate: c.slate, poster: c.posterFraction }]),
    );
    expect(clips).toEqual({ "a.mov": { slate: "SLATE:ka", poster: null }, "b.mov": { slate: null, poster: 0.4 } });
  });
});
