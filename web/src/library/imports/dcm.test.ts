import fc from "fast-check";
import { zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import { DcmCorruptCatalog, DcmUnsupportedVersion, readDcmCatalog } from "./dcm";
import {
  buildCatalog,
  compressed,
  concat,
  diskBlocks,
  fileMeta,
  folderMeta,
  header,
  namesBlock,
  special,
  tail,
  treeBlock,
  volumeRecord,
  type DiskSpec,
} from "./dcmBuilder";

const card: DiskSpec = {
  name: "Footage A",
  catalogued: Date.UTC(2024, 4, 1, 12, 0, 0),
  items: [
    { path: "DCIM/b.mov", size: 200, modified: Date.UTC(2024, 3, 2) },
    { path: "DCIM/A.mov", size: 100 },
    { path: "notes.txt", size: 5, modified: Date.UTC(2024, 3, 1) },
    { path: "Empty", kind: "folder" },
    { path: ".Trashes/501/old.mov", size: 999 },
  ],
};

function corrupt(bytes: Uint8Array): string {
  try {
    readDcmCatalog(bytes);
  } catch (e) {
    if (e instanceof DcmCorruptCatalog) return e.detail;
    throw e;
  }
  throw new Error("read without error");
}

describe("reading a catalogue", () => {
  it("gives each disk its tree, counts, date and volume texts, leaving out system folders", () => {
    const [d, e] = readDcmCatalog(buildCatalog([card, { name: "", items: [] }], [{ uuid: "UUID-1", fs: "exfat" }, { uuid: "UUID-2" }]));
    expect(d).toMatchObject({
      name: "Footage A",
      catalogedAt: "2024-05-01T12:00:00.000Z",
      volumeUuid: "UUID-1",
      filesystem: "exfat",
      fileCount: 3,
      folderCount: 2,
      totalBytes: 305,
    });
    expect(d.fileTree).toEqual({
      name: "Footage A",
      kind: "directory",
      children: [
        {
          name: "DCIM",
          kind: "directory",
          children: [
            { name: "A.mov", kind: "file", size: 100 },
            { name: "b.mov", kind: "file", size: 200, lastModified: Date.UTC(2024, 3, 2) },
          ],
        },
        { name: "Empty", kind: "directory", children: [] },
        { name: "notes.txt", kind: "file", size: 5, lastModified: Date.UTC(2024, 3, 1) },
      ],
    });
    // A disk without a root name or files, and the second "vUUID" record going to disk 2.
    expect(e).toMatchObject({
      name: "Untitled disk",
      catalogedAt: null,
      volumeUuid: "UUID-2",
      filesystem: null,
      fileCount: 0,
      totalBytes: 0,
    });
  });

  it.each([
    ["folder metadata raw", { rawFolderMeta: true }],
    ["file metadata raw", { rawFileMeta: true }],
  ])("reads %s like compressed", (_n, raw) => {
    expect(readDcmCatalog(buildCatalog([{ ...card, ...raw }]))).toEqual(readDcmCatalog(buildCatalog([card])));
  });

  it("reads the catalogue out of a ZIP, passing over the __MACOSX copy", () => {
    const real = buildCatalog([card]);
    const fake = buildCatalog([{ name: "Resource fork", items: [] }]);
    const zip = zipSync({ "__MACOSX/Cat.dcmd/._Catalog.dcm": fake, "Cat.dcmd/Catalog.DCM": real });
    expect(readDcmCatalog(zip)[0].name).toBe("Footage A");
    expect(corrupt(zipSync({ "readme.txt": new Uint8Array(3) }))).toBe("that archive holds no DiskCatalogMaker catalog");
    expect(corrupt(concat([new Uint8Array([0x50, 0x4b, 3, 4]), new Uint8Array(40).fill(7)]))).toBe(
      "the dropped archive could not be opened",
    );
  });

  it("sorts folders first, then names without case, keeping the record order of equal names", () => {
    const [d] = readDcmCatalog(
      buildCatalog([
        {
          name: "S",
          items: [
            { path: "b", size: 1 },
            { path: "B", size: 2 },
            { path: "a", size: 3 },
            { path: "z", kind: "folder" },
            { path: "C/x", size: 4 },
          ],
        },
      ]),
    );
    expect(d.fileTree.children!.map((n) => `${n.name}${n.size ?? ""}`)).toEqual(["C", "z", "a3", "b1", "B2"]);
  });

  it("compares the sizes' sum with the root's total exactly, past 2^53", () => {
    const big = 2n ** 53n;
    const items = [
      { path: "a", size: big },
      { path: "b", size: 1n },
    ];
    expect(corrupt(buildCatalog([{ name: "X", items, rootTotal: big }]))).toBe(
      `disk 1: file sizes sum to ${big + 1n} but the root claims ${big}`,
    );
    expect(readDcmCatalog(buildCatalog([{ name: "X", items }]))[0].fileCount).toBe(2);
  });
});

describe("refusing a catalogue", () => {
  const disk = diskBlocks(card);
  const names = namesBlock(["R", "f"]);
  const tree = treeBlock([
    { parent: 0, kind: "folder", nameWords: 0 },
    { parent: 0, kind: "file", nameWords: names.words[1] },
  ]);
  const handMade = (treeRecords: Uint8Array, metaFiles = fileMeta([{ size: 1n }])) =>
    concat([
      header(),
      compressed(names.bytes),
      compressed(treeRecords),
      compressed(folderMeta([{ total: 1n }])),
      compressed(metaFiles),
      tail(8),
    ]);

  it.each([
    ["version 5", concat([header(5), disk])],
    ["13 bytes", concat([header(), new Uint8Array(3)])],
  ])("%s is an unsupported version", (_n, bytes) => {
    expect(() => readDcmCatalog(bytes)).toThrow(DcmUnsupportedVersion);
  });

  it.each<[string, Uint8Array, string]>([
    ["nothing readable after byte 10", concat([header(), new Uint8Array(20).fill(0xff)]), "no disks found"],
    ["a special record of length 4 first", concat([header(), special(4), disk]), "special record at 10 overruns the file"],
    ["a special record past the end", concat([header(), special(200)]).subarray(0, 60), "special record at 10 overruns the file"],
    ["a names block with no tree after it", concat([header(), compressed(names.bytes), tail(8)]), "disk 1: no tree after names"],
    [
      "a block declaring one byte more",
      concat([header(), compressed(names.bytes, names.bytes.length + 1), disk]),
      `block at 10 declares ${names.bytes.length + 1} bytes but inflates to ${names.bytes.length}`,
    ],
    [
      "a block declaring one byte less",
      concat([header(), compressed(names.bytes, names.bytes.length - 1), disk]),
      `block at 10 declares ${names.bytes.length - 1} bytes but inflates to ${names.bytes.length}`,
    ],
    [
      "a block declaring far less",
      concat([header(), compressed(names.bytes, 2), disk]),
      "block at 10 declares 2 bytes but inflates to more (stopped at 3)",
    ],
    [
      "a block declaring over 256 MiB",
      concat([header(), compressed(names.bytes, 256 * 1024 * 1024 + 1)]),
      `block at 10 declares ${256 * 1024 * 1024 + 1} bytes, more than 256 MiB`,
    ],
    [
      "a cut zlib stream",
      concat([header(), compressed(names.bytes)]).subarray(0, 20),
      "block at 10 would not inflate (unexpected end of file)",
    ],
    [
      "file metadata cut short",
      concat([header(), compressed(names.bytes), compressed(tree), compressed(folderMeta([{ total: 1n }])), tail(39)]),
      `disk 1 file metadata at ${10 + compressed(names.bytes).length + compressed(tree).length + compressed(folderMeta([{ total: 1n }])).length} overruns the file`,
    ],
    [
      "duplicate file ordinals",
      handMade(
        treeBlock([
          { parent: 0, kind: "folder", nameWords: 0 },
          { parent: 0, kind: "file", nameWords: names.words[1] },
          { parent: 0, kind: "file", nameWords: names.words[1] },
        ]),
        fileMeta([{ size: 1n }, { size: 0n }]),
      ),
      "disk 1: duplicate file ordinals",
    ],
    [
      "a parent that is a file",
      handMade(
        treeBlock([
          { parent: 0, kind: "folder", nameWords: 0 },
          { parent: 0, kind: "file", nameWords: names.words[1] },
          { parent: 1, kind: "file", nameWords: names.words[1], fileOrdinal: 1 },
        ]),
        fileMeta([{ size: 1n }, { size: 0n }]),
      ),
      "disk 1: a record points at a parent that is not a directory",
    ],
    [
      "a missing name",
      handMade(
        treeBlock([
          { parent: 0, kind: "folder", nameWords: 0 },
          { parent: 0, kind: "file", nameWords: 1 },
        ]),
      ),
      "disk 1: a record names a missing string",
    ],
  ])("%s", (_n, bytes, detail) => {
    expect(corrupt(bytes)).toBe(detail);
  });

  it("a file's metadata outside its block is an error of no catalogue kind", () => {
    const bytes = handMade(
      treeBlock([
        { parent: 0, kind: "folder", nameWords: 0 },
        { parent: 0, kind: "file", nameWords: names.words[1], fileOrdinal: 3 },
      ]),
    );
    expect(() => readDcmCatalog(bytes)).toThrow(RangeError);
  });

  it("drops unreadable volume information and keeps the disks", () => {
    const bad = volumeRecord("mT", "vUUID", "U");
    bad[bad.length - 3] ^= 0xff; // the stream's check fails
    const [d] = readDcmCatalog(concat([header(), disk, volumeRecord("mT", "vFileSystemType", "apfs"), bad, tail()]));
    expect(d).toMatchObject({ name: "Footage A", filesystem: null, volumeUuid: null });
  });
});

describe("trees that could hang or overflow", () => {
  it("walks a million-deep chain without recursion", () => {
    const n = 1_000_000;
    const names = namesBlock(["d"]);
    const recs = Array.from({ length: n }, (_, i) => ({ parent: i - 1, kind: "folder" as const, nameWords: 0, folderOrdinal: i }));
    const bytes = concat([
      header(),
      compressed(names.bytes),
      compressed(treeBlock(recs)),
      compressed(folderMeta(recs.map(() => ({})))),
      tail(8),
    ]);
    const [d] = readDcmCatalog(bytes);
    expect(d.folderCount).toBe(n - 1);
    let depth = 0;
    for (let node = d.fileTree; node.children!.length; node = node.children![0]) depth++;
    expect(depth).toBe(n - 1);
  }, 60_000);

  it("leaves out and does not count records a parent loop cuts off from the root", () => {
    const names = namesBlock(["R", "loop", "f"]);
    const recs = treeBlock([
      { parent: 0, kind: "folder", nameWords: names.words[0] },
      { parent: 2, kind: "folder", nameWords: names.words[1], folderOrdinal: 1 },
      { parent: 1, kind: "folder", nameWords: names.words[1], folderOrdinal: 2 },
      { parent: 2, kind: "file", nameWords: names.words[2] },
      { parent: 0, kind: "file", nameWords: names.words[2], fileOrdinal: 1 },
    ]);
    const bytes = concat([
      header(),
      compressed(names.bytes),
      compressed(recs),
      compressed(folderMeta([{ total: 7n }, {}, {}])),
      compressed(fileMeta([{ size: 3n }, { size: 4n }])),
      tail(8),
    ]);
    const [d] = readDcmCatalog(bytes);
    expect(d).toMatchObject({ fileCount: 1, folderCount: 0, totalBytes: 4 });
    expect(d.fileTree.children).toEqual([{ name: "f", kind: "file", size: 4 }]);
  });

  it("mutated catalogues give disks or one of the reader's errors", () => {
    const base = buildCatalog([card, { name: "B", items: [{ path: "x/y/z", size: 9 }] }], [{ uuid: "U1" }, { uuid: "U2" }]);
    const mutation = fc.oneof(
      fc.record({ kind: fc.constant("flip" as const), at: fc.nat(base.length - 1), bit: fc.nat(7) }),
      fc.record({ kind: fc.constant("cut" as const), at: fc.nat(base.length) }),
      fc.record({
        kind: fc.constant("word" as const),
        at: fc.nat(base.length - 4),
        value: fc.constantFrom(0, 1, 0xffffffff, 0x7fffffff, 256 * 1024 * 1024),
      }),
    );
    fc.assert(
      fc.property(fc.array(mutation, { minLength: 1, maxLength: 4 }), (ms) => {
        let b = base.slice();
        for (const m of ms) {
          if (m.kind === "flip") b[m.at] ^= 1 << m.bit;
          else if (m.kind === "cut") b = b.subarray(0, m.at);
          else if (m.at + 4 <= b.length) new DataView(b.buffer, b.byteOffset).setUint32(m.at, m.value);
        }
        try {
          const disks = readDcmCatalog(b);
          expect(disks.length).toBeGreaterThan(0);
        } catch (e) {
          expect(e instanceof DcmCorruptCatalog || e instanceof DcmUnsupportedVersion || e instanceof RangeError).toBe(true);
        }
      }),
      { numRuns: 400, interruptAfterTimeLimit: 20_000 },
    );
  });
});
