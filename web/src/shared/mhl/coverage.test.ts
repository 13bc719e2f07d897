import { describe, expect, it } from "vitest";
import type { FileNode } from "../verify/tree";
import { applyManifestsToTree, manifestCoverageSummary, manifestTreeCoverage } from "./coverage";
import type { MhlEntry, ParsedMhl } from "./parse";

const f = (name: string, size = 1, checksum?: string): FileNode => ({ name, kind: "file", size, ...(checksum ? { checksum } : {}) });
const d = (name: string, ...children: FileNode[]): FileNode => ({ name, kind: "directory", children });
const drive = () =>
  d(
    "CARD",
    d("A001", f("C001.MOV", 10), f("C002.MOV", 20)),
    d("B002", f("C003.MOV", 30), d("ascmhl", f("0001_B002.mhl"))),
    f(".DS_Store"),
    f("A001.mhl"),
    f("notes.txt"),
  );
const entry = (path: string, xxhash64: string | null, size: number | null = null): MhlEntry => ({
  path,
  size,
  xxhash64,
  md5: null,
  sha1: null,
});
const list = (...entries: MhlEntry[]): ParsedMhl => ({
  tool: "t",
  username: null,
  hostname: null,
  startDate: null,
  finishDate: null,
  process: null,
  entries,
  primaryHash: "xxhash64",
});

describe("manifestTreeCoverage", () => {
  it("counts visible non-manifest files, lower-cased paths below each base folder", () => {
    const c = manifestTreeCoverage(drive(), [
      { baseDirRel: "A001", entries: [{ path: "./c001.mov" }, { path: "C002.MOV" }] },
      { baseDirRel: "", entries: [{ path: "B002/C003.MOV" }, { path: "gone/X.MOV" }] },
    ]);
    expect(c).toEqual({ filesConsidered: 4, covered: 3, uncovered: 1, uncoveredSample: ["notes.txt"], manifestOnly: 1 });
  });
});

describe("manifestCoverageSummary", () => {
  it("matches verified mhl_import records by file name", () => {
    const events = [
      { event_type: "scan_verified", metadata: { source: "mhl_import", verified: { ok: 2 }, manifest_name: "A001.mhl" } },
      { event_type: "scan_verified", metadata: { source: "mhl_import", verified: null, manifest_name: "B002.mhl" } },
      { event_type: "note", metadata: { source: "mhl_import", verified: { ok: 1 }, manifest_name: "C.mhl" } },
    ];
    const s = manifestCoverageSummary(events, [
      { path: "/v/CARD/A001/A001.mhl", checkable: true },
      { path: "/v/CARD/B002.mhl", checkable: true },
      { path: "/v/CARD/C.mhl", checkable: true },
      { path: "/v/CARD/md5.mhl", checkable: false },
    ]);
    expect(s).toEqual({ onDrive: 3, verified: 1, unverified: 2, attachOnly: 1 });
  });
});

describe("applyManifestsToTree", () => {
  it.each([
    ["by path", entry("A001/C001.MOV", "ABCDEF0123456789"), "abcdef0123456789", { applied: 1 }],
    ["by path with leading folders dropped", entry("Volumes/CARD/A001/C001.MOV", "00000000000000ff"), "00000000000000ff", { applied: 1 }],
    ["by unique name", entry("elsewhere/c003.mov", "1111111111111111"), undefined, { applied: 1 }],
    ["not 16 hex digits", entry("A001/C001.MOV", "abc"), undefined, { skippedNoHash: 1 }],
    ["too long a value", entry("A001/C001.MOV", "0123456789abcdef00"), undefined, { skippedNoHash: 1 }],
    ["size differs", entry("A001/C001.MOV", "0123456789abcdef", 11), undefined, { sizeMismatch: 1 }],
    ["unknown file", entry("A001/NOPE.MOV", "0123456789abcdef"), undefined, { unmatched: 1 }],
  ])("%s", (_, e, c001, counts) => {
    const t = drive();
    const r = applyManifestsToTree(t, [list(e)]);
    expect(r).toEqual({ applied: 0, skippedNoHash: 0, unmatched: 0, sizeMismatch: 0, ...counts });
    expect(t.children![0].children![0].checksum).toBe(c001);
  });

  it("keeps a file's own checksum when the list holds it byte-reversed", () => {
    const t = d("CARD", f("a.mov", 1, "0123456789abcdef"));
    applyManifestsToTree(t, [list(entry("a.mov", "EFCDAB8967452301"))]);
    expect(t.children![0].checksum).toBe("0123456789abcdef");
  });

  it("a name found twice is not used by name", () => {
    const t = d("R", d("x", f("same.mov")), d("y", f("same.mov")));
    expect(applyManifestsToTree(t, [list(entry("z/same.mov", "0123456789abcdef"))]).unmatched).toBe(1);
  });
});
