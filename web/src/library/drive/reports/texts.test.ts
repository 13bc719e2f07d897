import { describe, expect, it } from "vitest";
import { earlierText, receiptText, type VerificationRow } from "./texts";

const row = (o: Partial<VerificationRow>): VerificationRow => ({
  verification_status: "verified",
  file_count: 10,
  mismatch_count: 0,
  unreadable_count: 0,
  baseline: false,
  ...o,
});

describe("verify integrity texts", () => {
  it.each([
    [row({ baseline: true }), "Baseline recorded · 10 files", "Baseline recorded", true],
    [row({}), "Verified intact — 10 files", "10 files intact", true],
    [row({ verification_status: "mismatch", mismatch_count: 3, unreadable_count: null }), "3 files failed verification", "3 failed", false],
    [
      row({ verification_status: "mismatch", mismatch_count: 3, unreadable_count: 1 }),
      "2 files changed, 1 could not be read",
      "2 changed, 1 unreadable",
      false,
    ],
    [
      row({ verification_status: "mismatch", mismatch_count: 1, unreadable_count: 4 }),
      "1 file could not be read",
      "1 file could not be read",
      false,
    ],
    [
      row({ verification_status: "mismatch", mismatch_count: 1, unreadable_count: 0 }),
      "1 file changed unexpectedly",
      "1 file changed",
      false,
    ],
    [
      row({
        verification_status: "mismatch",
        mismatch_count: 1,
        unreadable_count: 0,
        problem_files: [{ path: "DCIM/A001C003.MP4", kind: "corrupt" }],
      }),
      "1 file changed unexpectedly: A001C003.MP4",
      "1 file changed",
      false,
    ],
    [
      row({
        verification_status: "mismatch",
        mismatch_count: 5,
        unreadable_count: 0,
        problem_files: ["a", "b", "c", "d", "e"].map((n) => ({ path: `X/${n}.mov`, kind: "corrupt" })),
      }),
      "5 files changed unexpectedly: a.mov, b.mov, c.mov and 2 more",
      "5 files changed",
      false,
    ],
    [row({ verification_status: "unverified", online_only: 1 }), "1 file online-only, not read", "1 online-only", false],
    [row({ verification_status: "unverified", online_only: 200 }), "200+ files online-only, not read", "200+ online-only", false],
  ])("%j", (r, receipt, earlier, good) => {
    expect(receiptText(r)).toEqual({ text: receipt, ok: good });
    expect(earlierText(r)).toEqual({ text: earlier, amber: !good });
  });
});
