import { describe, expect, it } from "vitest";
import type { ReportOutcome } from "../../../shared/reports/run";
import { expiryIso, shareState } from "../../../shared/reports/shares";
import { captureHint, createReportBlocked, outcomeLines, passwordHint, wizardSteps } from "./reportTexts";

const base: ReportOutcome = {
  reportId: "r",
  pdfPath: null,
  driveError: null,
  contactSheetPath: null,
  htmlPath: null,
  csvPath: null,
  shareUrl: null,
  clipCount: 0,
  decodedCount: 0,
  truncated: 0,
  cancelled: false,
  sha256: null,
  registered: false,
  certified: false,
  certifyError: null,
  errors: [],
};

describe("report card and wizard rules", () => {
  it.each([
    [true, false, "Snapshot this drive first — a report needs its file list."],
    [false, true, "Connect the drive to create a report."],
    [false, false, "Connect the drive to create a report."],
    [true, true, null],
  ])("connected %s, snapshot %s → %s", (connected, snap, reason) => expect(createReportBlocked(connected, snap)).toBe(reason));

  it("skips Thumbnails without a contact sheet, both ways", () => {
    expect(wizardSteps(true)).toEqual(["Report", "Thumbnails", "Output"]);
    expect(wizardSteps(false)).toEqual(["Report", "Output"]);
  });

  it.each([
    ["", null],
    ["abc", "Password must be at least 4 characters."],
    ["abcd", null],
  ])("password %j → %s", (pw, hint) => expect(passwordHint(pw)).toBe(hint));

  it("describes a stored capture", () => {
    const now = Date.parse("2026-03-17T12:00:00Z");
    expect(captureHint({ framesPerClip: 5, clipCount: 1, capturedAt: "2026-03-17T10:00:00Z", looks: 2 }, now)).toBe(
      "5 frames/clip · 1 clip · captured 2h ago · 2 looks baked in",
    );
    expect(captureHint({ framesPerClip: 1, clipCount: 14, capturedAt: null, looks: 0 }, now)).toBe(
      "1 frame/clip · 14 clips · captured previously",
    );
  });

  it("a link's state and its expiry choices", () => {
    const now = Date.parse("2026-03-17T12:00:00Z");
    expect([
      shareState({ expires_at: null, revoked_at: null }, now),
      shareState({ expires_at: "2026-03-17T11:59:59Z", revoked_at: null }, now),
      shareState({ expires_at: null, revoked_at: "2026-01-01T00:00:00Z" }, now),
    ]).toEqual(["active", "expired", "revoked"]);
    expect([expiryIso(7, now), expiryIso(null, now)]).toEqual(["2026-03-24T12:00:00.000Z", null]);
  });
});

describe("result dialog lines", () => {
  it.each([
    [
      "signed",
      { pdfPath: "/p", certified: true, contactSheetPath: "/c", htmlPath: "/h" },
      ["✓ Signed report on drive", "✓ Contact sheet on drive", "✓ HTML contact sheet on drive"],
    ],
    [
      "built here",
      { pdfPath: "/p", certifyError: "Failed to fetch", csvPath: "/c", shareUrl: "https://s/s/t" },
      ["✓ Report PDF on drive", "Not certified: Failed to fetch", "✓ CSV clip list on drive", "✓ Share link · https://s/s/t"],
    ],
    [
      "no PDF",
      { driveError: "Notes can be at most 2,000 characters.", errors: ["HTML: x"] },
      ["PDF write failed: Notes can be at most 2,000 characters.", "HTML: x"],
    ],
  ])("%s", (_n, over, lines) => expect(outcomeLines({ ...base, ...over })).toEqual(lines));
});
