// The capture step's status ("Preparing video decoder…") under the drive's row until the first
// still.
import { describe, expect, it, vi } from "vitest";

const seen = vi.hoisted(() => ({ statuses: [] as (string | null)[] }));
vi.mock("../../shared/capture/runner", () => ({
  snapshotCapture: vi.fn(
    async (i: { driveId: string; onStatus?: (t: string) => void; onProgress?: (d: number, t: number, s: boolean) => void }) => {
      i.onStatus?.("Preparing video decoder…");
      seen.statuses.push(captureStatus(i.driveId));
      i.onProgress?.(1, 2, false);
      seen.statuses.push(captureStatus(i.driveId));
      i.onStatus?.("Preparing video decoder…");
      return { clipCount: 2, storedCount: 0, captureId: "c", recapturedPaths: [], refreshedSlatePaths: [], cancelled: true, slates: null };
    },
  ),
}));
import { captureStatus, runCaptureStep } from "./step";

describe("the capture step's status", () => {
  it("shows the decoder's preparation until the first still, and nothing once the step ends", async () => {
    await runCaptureStep({
      driveId: "d1",
      driveName: "CARD",
      mount: "/media/CARD",
      solidState: true,
      tree: null,
      scanId: "s",
      userId: "u",
      options: { enabled: true, framesPerClip: 1, replace: false },
      stopped: () => false,
    });
    expect(seen.statuses).toEqual(["Preparing video decoder…", null]);
    expect(captureStatus("d1")).toBeNull();
  });
});
