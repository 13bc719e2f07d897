// @vitest-environment happy-dom
// The drive task's progress line: set as the task starts, before the run's measure exists, then
// following the walk's file count, shown in its drive's row, and cleared when the task ends.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { fakeShell, flush, render } from "../../shared/frame/testing";
import type { DetectedDrive } from "../../shared/drives";
import type { DriveRecord } from "../../shared/drives/records";

const latest = vi.hoisted(() => ({ release: () => {} }));
vi.mock("../../shared/scans", async (original) => ({
  ...(await original<typeof import("../../shared/scans")>()),
  // The previous scan's count is a hosted read: the test says when it answers.
  latestScansForDrives: () => new Promise((r) => (latest.release = () => r(new Map()))),
  mountedVolume: async () => "VOL-1",
  stillSameVolume: async () => true,
  priorClipMeta: async () => null,
  scanClipMeta: async () => null,
  saveSnapshot: async () => ({ queued: false, scanId: "scan-1" }),
}));
vi.mock("../../shared/verify", async (original) => ({
  ...(await original<typeof import("../../shared/verify")>()),
  fetchVerifyBaseline: async () => null,
}));
vi.mock("../../shared/backups/service", () => ({ runBackupChecks: async () => null, rejudgeAsCopy: async () => null }));
vi.mock("../../shared/frame/notifier", () => ({ notifyUser: async () => {} }));
vi.mock("../../shared/capture/runner", () => ({
  cancelAllCapture: async () => {},
  // The capture reports frames, then slates only.
  snapshotCapture: async (i: { onProgress?: (done: number, total: number, slateOnly: boolean) => void }) => {
    i.onProgress?.(2, 5, false);
    i.onProgress?.(1, 1, true);
    return { clipCount: 5, storedCount: 0, captureId: "c1", recapturedPaths: [], refreshedSlatePaths: [], cancelled: false, slates: null };
  },
}));

import { configureRunner, runDriveTask } from "./runner";
import { progressLine, watchProgressLine, type ProgressLine } from "./progress";
import { RunRow } from "../drives/RunRow";

const drive = { name: "CARD", mount_point: "/media/CARD", volume_uuid: "U1", total_bytes: 0, free_bytes: 0 } as DetectedDrive;
const record = { id: "d1", label: "CARD", capacity_gb: null } as unknown as DriveRecord;
const tree = { name: "CARD", kind: "directory", children: [] };

describe("a drive task's progress line", () => {
  const CARD = "/media/CARD";
  it.each([
    ["a snapshot", false, undefined, "snapshot_and_hash", "index", "Indexing", []],
    ["a deep verify", true, undefined, "deep_verify", "verify", "Verifying", []],
    [
      "a snapshot with stills",
      false,
      { enabled: true, framesPerClip: 1, replace: false },
      "snapshot_and_hash",
      "index",
      "Indexing",
      [
        { mount: CARD, files: 2, total: 5, phase: "capture" },
        { mount: CARD, files: 1, total: 1, phase: "slate" },
      ],
    ],
  ])(
    "%s shows its line at once, follows the walk's count and the capture, and clears it at the end",
    async (_what, deep, stills, cmd, phase, label, capture) => {
      const shell = fakeShell((c) => {
        if (c === cmd) {
          shell.event("snapshot://progress", { phase: "walk", files: 1234, bytes: 0 });
          return { tree, fileCount: 1234, folderCount: 1, totalBytes: 0 };
        }
        return null;
      });
      configureRunner({ userId: () => "u1" });
      const seen: (ProgressLine | null)[] = [];
      const stop = watchProgressLine(() => seen.push(progressLine()));
      const { el, unmount } = await render(
        <>
          <RunRow driveId="d1" mount="/media/CARD" />
          <RunRow driveId="d2" mount="/media/OTHER" />
        </>,
      );
      const task = runDriveTask(drive, record, deep, true, stills as never);
      await flush();
      // Still waiting for the previous scan's count: no run measure yet, the line stands for it.
      expect(progressLine()).toEqual({ mount: "/media/CARD", files: 0, phase });
      expect(shell.commands()).not.toContain(cmd);
      expect(el.querySelectorAll('[data-testid="pop-run-line"]')).toHaveLength(1);
      expect(el.querySelector('[data-testid="pop-run-line"]')!.textContent).toBe(`${label} · 0 files`);
      await act(async () => {
        latest.release();
        await task;
      });
      expect(await task).toBe("done");
      expect(seen).toEqual([{ mount: CARD, files: 0, phase }, { mount: CARD, files: 1234, phase }, ...capture, null]);
      expect(el.querySelector('[data-testid="pop-run-line"]')).toBeNull();
      stop();
      await unmount();
    },
  );
});
