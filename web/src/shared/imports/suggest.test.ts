import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, describe, expect, it, vi } from "vitest";
import { joinUnderMount } from "../localscan/mountPath";
import type { FileNode } from "../verify/tree";
import {
  ImportSuggestions,
  sampleMatches,
  sampleTree,
  suggestImportFor,
  suggestionKey,
  type SuggestDeps,
  type SuggestRecord,
} from "./suggest";

const file = (name: string, size = 10): FileNode => ({ name, kind: "file", size });
const dir = (name: string, children: FileNode[]): FileNode => ({ name, kind: "directory", children });

describe("sampling a tree", () => {
  it.each([
    [3, 1, [0, 1, 2]],
    [100, 12, [0, 12, 24, 36, 48, 60, 72, 84]],
  ])("%d files give step %d", (n, _step, picked) => {
    const tree = dir(
      "R",
      Array.from({ length: n }, (_, i) => file(`f${String(i).padStart(3, "0")}`)),
    );
    expect(sampleTree(tree).files.map((f) => Number(f.path[0].slice(1)))).toEqual(picked);
  });

  it("takes 12 visible top names, walks breadth-first, and passes over empty files, hidden and unsafe names", () => {
    const tree = dir("R", [
      file(".hidden"),
      dir(".Trashes", [file("t")]),
      file("", 5),
      file("a/../../x", 5),
      file("..", 5),
      dir("A", [dir("deep", [file("d")]), file("a1")]),
      file("zero", 0),
      file("b"),
      ...Array.from({ length: 12 }, (_, i) => file(`n${i}`)),
    ]);
    const s = sampleTree(tree);
    expect(s.top).toEqual(["A", "zero", "b", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"]);
    expect(s.files.slice(0, 3).map((f) => f.path.join("/"))).toEqual(["b", "n0", "n1"]);
    expect(s.files.map((f) => f.path.join("/"))).not.toContain("zero");
    expect(sampleTree(dir("R", [file(".a"), dir(".b", [file("c")])]))).toEqual({ top: [], files: [] });
  });

  it.each<[number, number, number, number, boolean]>([
    [5, 3, 8, 6, true],
    [5, 2, 8, 8, false],
    [5, 5, 8, 5, false],
    [0, 0, 4, 3, true],
    [3, 3, 0, 0, false],
  ])("%d top names with %d found and %d files with %d matched: %s", (tops, topFound, files, matched, want) => {
    const sample = { top: Array(tops).fill("x"), files: Array.from({ length: files }, () => ({ path: ["f"], size: 1 })) };
    expect(sampleMatches(sample, topFound, matched)).toBe(want);
  });
});

describe("joining stored names to a mount point", () => {
  it.each<[string, string[], string | null]>([
    ["/media/CARD", ["A", "b.mov"], "/media/CARD/A/b.mov"],
    ["/media/CARD/", ["x"], "/media/CARD/x"],
    ["/", ["x"], "/x"],
    ["/media/CARD", [".."], null],
    ["/media/CARD", ["."], null],
    ["/media/CARD", [""], null],
    ["/media/CARD", ["a/b"], null],
    ["/media/CARD", ["a\0b"], null],
  ])("%s + %j is %j", (mount, names, want) => {
    expect(joinUnderMount(mount, names)).toBe(want);
  });
});

describe("suggesting an imported record for a connected drive", () => {
  const vol = mkdtempSync(join(tmpdir(), "fc-suggest-"));
  afterAll(() => rmSync(vol, { recursive: true, force: true }));
  const put = (rel: string, size: number) => {
    mkdirSync(dirname(join(vol, rel)), { recursive: true });
    writeFileSync(join(vol, rel), Buffer.alloc(size));
  };
  for (let i = 0; i < 8; i++) put(`DCIM/c${i}.mov`, 100 + i);
  put("notes.txt", 7);
  mkdirSync(join(vol, "PRIVATE"));
  const treeOf = (rootName: string, sizes = [100, 101, 102, 103, 104, 105, 106, 107]) =>
    dir(rootName, [
      dir(
        "DCIM",
        sizes.map((s, i) => file(`c${i}.mov`, s)),
      ),
      file("notes.txt", 7),
      dir("PRIVATE", []),
      dir("MISSING", []),
    ]);

  const stat = vi.fn(async (p: string) => statSync(p).size);
  function deps(trees: Record<string, FileNode | null>, sources: Record<string, string> = {}): SuggestDeps {
    return {
      context: null,
      latestScans: async (ids) => ids.map((id) => ({ drive_id: id, id: `scan-${id}`, source: sources[id] ?? "import" })),
      loadTree: async (scan) => trees[scan.slice(5)] ?? null,
      statSize: stat,
    };
  }
  const rec = (id: string, label: string, extra: Partial<SuggestRecord> = {}): SuggestRecord => ({
    id,
    label,
    volume_uuid: null,
    team_id: null,
    ...extra,
  });
  const drive = { name: "Card A", mount_point: vol };

  it("matches through the label, NFC against NFD, and never stats outside the volume", async () => {
    stat.mockClear();
    const tree = treeOf("CARD_A");
    tree.children!.push(file("../../etc/passwd", 5));
    const got = await suggestImportFor({ ...drive, name: "Ca\u0301rd A" }, [rec("r1", "Cárd A".normalize("NFC"))], deps({ r1: tree }));
    expect(got?.id).toBe("r1");
    for (const [p] of stat.mock.calls) expect(p.startsWith(vol + "/") && !p.includes("..")).toBe(true);
  });

  it.each<[string, SuggestRecord[], Record<string, FileNode | null>, Record<string, string>, string | null]>([
    ["one matching record", [rec("r1", "Card A")], { r1: treeOf("x") }, {}, "r1"],
    ["sizes that differ in 3 of 8 files", [rec("r1", "Card A")], { r1: treeOf("x", [1, 2, 3, 103, 104, 105, 106, 107]) }, {}, null],
    ["two records that both match", [rec("r1", "Card A"), rec("r2", "card a")], { r1: treeOf("x"), r2: treeOf("x") }, {}, null],
    ["a record with a volume UUID", [rec("r1", "Card A", { volume_uuid: "u" })], { r1: treeOf("x") }, {}, null],
    ["a latest scan that is a snapshot", [rec("r1", "Card A")], { r1: treeOf("x") }, { r1: "snapshot" }, null],
    ["another name", [rec("r1", "Card B")], { r1: treeOf("Card C") }, {}, null],
    ["a borrowed record", [rec("r1", "Card A", { borrowed: true })], { r1: treeOf("x") }, {}, null],
    ["a tree of empty files", [rec("r1", "Card A")], { r1: dir("x", [file("notes.txt", 0)]) }, {}, null],
    ["a missing tree beside a match", [rec("r0", "Card A"), rec("r1", "Card A")], { r0: null, r1: treeOf("x") }, {}, "r1"],
  ])("%s", async (_n, records, trees, sources, want) => {
    expect((await suggestImportFor(drive, records, deps(trees, sources)))?.id ?? null).toBe(want);
  });

  it("computes once per key, answers later, and asks again after a failure", async () => {
    const records = [rec("r1", "Card A")];
    const d = { ...drive, volume_uuid: "vu", serial: null } as never;
    let fail = true;
    const base = deps({ r1: treeOf("x") });
    const latest = vi.fn(async (ids: string[]) => {
      if (fail) throw new Error("offline");
      return base.latestScans(ids);
    });
    const changed = vi.fn();
    const s = new ImportSuggestions(changed, () => ({ ...base, latestScans: latest }));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(s.get(d, [d], records)).toBeNull();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[import match] skipped", expect.any(Error)));
    fail = false;
    s.get(d, [d], records);
    await vi.waitFor(() => expect(changed).toHaveBeenCalledTimes(1));
    expect(s.get(d, [d], records)?.id).toBe("r1");
    expect(latest).toHaveBeenCalledTimes(2);
    expect(suggestionKey(d, records)).toBe(`${vol}|vu|r1:Card A`);
    warn.mockRestore();
  });
});
