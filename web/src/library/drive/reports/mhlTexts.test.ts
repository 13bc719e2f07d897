import { describe, expect, it } from "vitest";
import type { MhlVerifyReport } from "../../../shared/mhl";
import { coverageText, importedManifests, locateRecorded, manifestRowLine, resultLine, selectCountLine } from "./mhlTexts";

const rep = (o: Partial<MhlVerifyReport>): MhlVerifyReport => ({
  total: 6,
  ok: 6,
  mismatch: 0,
  missing: 0,
  unreadable: 0,
  placeholder: 0,
  problems: [],
  cancelled: false,
  ...o,
});
const ev = (id: string, metadata: Record<string, unknown>) => ({
  id,
  event_type: "scan_verified",
  created_at: "2026-01-01T00:00:00Z",
  metadata: { source: "mhl_import", ...metadata },
});

describe("imported manifests", () => {
  it("outcomes, scopes, and which stay unverified; generation records are left out", () => {
    const rows = importedManifests([
      ev("1", { folder: "A001", manifest_name: "A.mhl", verified: null }),
      ev("2", { folder: "", manifest_name: "B.mhl", verified: { ok: 1, mismatch: 1, missing: 1, unreadable: 0, placeholder: 0 } }),
      ev("3", { folder: null, manifest_name: null, verified: { ok: 3, mismatch: 0, missing: 0, unreadable: 0, placeholder: 2 } }),
      ev("4", { folder: "C", manifest_name: "B.mhl", verified: null }),
      ev("5", { folder: "C", manifest_name: "0001.mhl", generation: 1, verified: null }),
      { ...ev("6", {}), event_type: "note" },
    ]);
    expect(rows.map((r) => [r.scope, r.outcome, r.unverified])).toEqual([
      ["A001", "not verified", true],
      ["B.mhl", "2 problems", false],
      ["Manifest", "2 not on this drive", false],
      ["C", "not verified", false],
    ]);
  });
});

describe("selection and results", () => {
  const parsed = {
    tool: "Hedge",
    username: null,
    hostname: null,
    startDate: null,
    finishDate: null,
    process: null,
    primaryHash: "md5" as const,
    entries: [{ path: "a", size: 1, xxhash64: null, md5: "m", sha1: null }],
  };
  it.each([
    [{ path: "/v/A/md5.mhl", parsed, parseError: null, generations: 1, chainStatus: null }, "md5.mhl · Hedge · 1 file · md5, attach only"],
    [
      {
        path: "/v/B/ascmhl/0002.mhl",
        parsed: {
          ...parsed,
          tool: null,
          primaryHash: "xxhash64" as const,
          entries: [{ ...parsed.entries[0], xxhash64: "0123456789abcdef" }],
        },
        parseError: null,
        generations: 2,
        chainStatus: "mismatch" as const,
      },
      "0002.mhl · 1 file · 2 generations · chain altered",
    ],
    [
      { path: "/v/x.mhl", parsed: null, parseError: "That doesn't look like an MHL manifest.", generations: 1, chainStatus: null },
      "x.mhl · couldn't read: That doesn't look like an MHL manifest.",
    ],
  ])("%j", (item, line) => expect(manifestRowLine(item)).toBe(line));

  it.each([
    [rep({}), "6 intact"],
    [rep({ ok: 5, mismatch: 1 }), "1 mismatch"],
    [rep({ ok: 3, missing: 2, placeholder: 1 }), "3 intact · 2 missing · 1 not on this drive"],
    [undefined, "attach only"],
  ])("%j → %s", (r, text) => expect(resultLine(r)).toBe(text));

  it.each([
    [
      { filesConsidered: 6, covered: 6, uncovered: 0, uncoveredSample: [], manifestOnly: 0 },
      "These manifests cover all 6 files on the drive (hidden files and manifests excluded).",
    ],
    [
      { filesConsidered: 6, covered: 5, uncovered: 1, uncoveredSample: ["x"], manifestOnly: 2 },
      "These manifests cover 5 of 6 files on the drive. 1 file isn't in any manifest. 2 manifest entries no longer match a path on the drive.",
    ],
  ])("coverage %j", (c, text) => expect(coverageText(c)).toBe(text));

  it("count line", () => {
    expect([selectCountLine(1, true, 1), selectCountLine(3, false, 0)]).toEqual([
      "1 manifest on this drive · 1 selected",
      "3 manifests · 0 selected",
    ]);
  });
});

describe("locating recorded manifests", () => {
  const found = [
    { path: "/v/A/A.mhl", generations: 1 },
    { path: "/v/B/ascmhl/0003.mhl", generations: 3, chain: [] as never[] },
    { path: "/v/Z/Z.mhl", generations: 1 },
  ];
  const folder = (f: { path: string }) => f.path.split("/")[2];
  found[1].chain = [{}] as never[];
  it.each([
    [[{ folder: "A", name: "A.mhl" }], ["/v/A/A.mhl"], null],
    [
      [
        { folder: "moved", name: "Z.mhl" },
        { folder: "B", name: "0002.mhl" },
      ],
      ["/v/Z/Z.mhl", "/v/B/ascmhl/0003.mhl"],
      null,
    ],
    [[{ folder: "Q", name: "Q.mhl" }], [], "Couldn't find Q.mhl on the drive (it may have moved). Use Import MHL to choose it manually."],
    [
      [
        { folder: "Q", name: "Q.mhl" },
        { folder: "R", name: "R.mhl" },
      ],
      [],
      "None of these manifests could be found on the drive. They may have moved.",
    ],
    [
      [
        { folder: "A", name: "A.mhl" },
        { folder: "R", name: "R.mhl" },
      ],
      ["/v/A/A.mhl"],
      "1 manifest couldn't be found on the drive and was skipped.",
    ],
  ])("%j", (records, paths, message) => {
    const r = locateRecorded(records, found, folder);
    expect([r.items.map((i) => i.path), r.message]).toEqual([paths, message]);
  });
});
