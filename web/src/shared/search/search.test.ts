import { describe, expect, it } from "vitest";
import { buildIndex, type CorpusEntry, type FileIndex, runSliced, searchIndex } from "./fileIndex";
import { type ClipMeta, lowerSameLength, parseQuery } from "./query";

type N = { name: string; kind: "file" | "directory"; size?: number; children?: N[] };
const file = (name: string, size = 1): N => ({ name, kind: "file", size });
const dir = (name: string, ...children: N[]): N => ({ name, kind: "directory", children });

function drain<T>(g: Generator<void, T>): T {
  for (;;) {
    const r = g.next();
    if (r.done) return r.value;
  }
}
const entry = (driveId: string, tree: N, meta: Record<string, ClipMeta> = {}): CorpusEntry => ({
  driveId,
  label: driveId.toUpperCase(),
  teamId: null,
  tree,
  meta: new Map(Object.entries(meta)),
});
const index = (corpus: CorpusEntry[], chunkChars?: number): FileIndex => drain(buildIndex(corpus, chunkChars));
const search = (idx: FileIndex, q: string, windowChars?: number) => drain(searchIndex(idx, parseQuery(q), windowChars));

describe("query parsing", () => {
  it.each([
    ["Beach  Day", { words: ["beach", "day"], filters: [] }],
    ['"beach day" x', { words: ["beach day", "x"], filters: [] }],
    ["'a b'", { words: ["a b"], filters: [] }],
    [
      "camera:FX6 lens:'24 mm'",
      {
        words: [],
        filters: [
          { field: "camera", value: "fx6" },
          { field: "lens", value: "24 mm" },
        ],
      },
    ],
    ["foo:bar", { words: ["foo:bar"], filters: [] }],
    ['camera:"" x', { words: ["x"], filters: [] }],
  ])("parses %s", (text, parsed) => expect(parseQuery(text)).toEqual(parsed));

  it("lower-cases per code point with offsets kept", () => {
    const s = "A\u{10400}B\u0130c";
    const l = lowerSameLength(s);
    expect(l.length).toBe(s.length);
    expect(l).toBe("a\u{10428}b\u0130c");
  });
});

describe("file index search", () => {
  const tree = dir(
    "Vol",
    dir("a", file("beach"), file("beach.mov", 5), file("my beach.mov", 7), file("x beach day.mov")),
    dir("deep", dir("longer", file("beach"))),
    file("nosize"),
  );

  it("ranks an equal name over starts-with over contains, a shorter path first on a tie", () => {
    const hits = search(index([entry("d1", tree)]), "beach");
    expect(hits.map((h) => h.path)).toEqual([
      "Vol/a/beach",
      "Vol/deep/longer/beach",
      "Vol/a/beach.mov",
      "Vol/a/my beach.mov",
      "Vol/a/x beach day.mov",
    ]);
    expect(hits[2]).toMatchObject({ driveId: "d1", driveLabel: "D1", name: "beach.mov", size: 5 });
  });

  it("finds a quoted phrase and keeps an unknown prefix with its colon", () => {
    const idx = index([entry("d1", dir("", file("beach day.mov"), file("beach.mov"), file("ab:cd.txt")))]);
    expect(search(idx, '"beach day"').map((h) => h.path)).toEqual(["beach day.mov"]);
    expect(search(idx, "ab:cd").map((h) => h.path)).toEqual(["ab:cd.txt"]);
  });

  it("filters on metadata and scores words matched only there", () => {
    const meta = { "V/c1.mov": { camera: "Sony FX6", iso: 800 }, "V/c2.mov": { camera: "ARRI Alexa" } };
    const idx = index([entry("d1", dir("V", file("c1.mov"), file("c2.mov"), file("fx6 notes.txt")), meta)]);
    expect(search(idx, "camera:fx6").map((h) => h.path)).toEqual(["V/c1.mov"]);
    const hits = search(idx, "fx6");
    expect(hits.map((h) => h.path)).toEqual(["V/fx6 notes.txt", "V/c1.mov"]);
    expect(hits[1].score).toBeCloseTo(30 - 0.1 * "v/c1.mov".length);
    expect(hits[1].meta).toEqual(meta["V/c1.mov"]);
  });

  it("caps the hits at 200, best kept", () => {
    const files = Array.from({ length: 450 }, (_, i) => file(`clip${String(i).padStart(3, "0")}${"x".repeat(i % 7)}.mov`));
    const hits = search(index([entry("d1", dir("", ...files))]), "clip");
    expect(hits).toHaveLength(200);
    expect(Math.max(...hits.map((h) => h.path.length))).toBeLessThanOrEqual(Math.min(...files.slice(200).map((f) => f.name.length)) + 7);
    for (let i = 1; i < hits.length; i++) expect(hits[i - 1].score).toBeGreaterThanOrEqual(hits[i].score);
  });

  it("finds a match across a window boundary once", () => {
    const pad = "p".repeat(2_097_152 - 3);
    const idx = index([entry("d1", dir("", file(pad + "needle.mov"), file("other.mov")))]);
    const hits = search(idx, "needle");
    expect(hits.map((h) => h.name)).toEqual([pad + "needle.mov"]);
  });

  it("searches every chunk with its own offsets", () => {
    const idx = index(
      [entry("d1", dir("A", file("one.mov"), file("two.mov"))), entry("d2", dir("B", file("three.mov"), file("twofold.mov")))],
      20,
    );
    expect(idx.chunks.length).toBeGreaterThan(1);
    for (const c of idx.chunks) expect(c.text.endsWith("\0")).toBe(true);
    const hits = search(idx, "two", 8);
    expect(hits.map((h) => [h.driveId, h.path])).toEqual([
      ["d1", "A/two.mov"],
      ["d2", "B/twofold.mov"],
    ]);
  });

  it("lets a newer query cancel an older search", async () => {
    const idx = index([entry("d1", dir("", ...Array.from({ length: 30_000 }, (_, i) => file(`f${i}.mov`))))]);
    const older = { cancelled: false };
    const first = runSliced(searchIndex(idx, parseQuery("f1")), older, 0);
    older.cancelled = true;
    const second = runSliced(searchIndex(idx, parseQuery("f29999")), { cancelled: false });
    expect(await first).toBeNull();
    expect((await second)!.map((h) => h.name)).toEqual(["f29999.mov"]);
  });
});
